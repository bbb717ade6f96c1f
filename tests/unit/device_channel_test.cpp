// Locating and opening the node: which nodes are usable, what every caller
// reports when none is or when the open fails, and what a usable node gives.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <vector>

namespace revozavoz::test {
namespace {

// Runs library calls against emulated nodes and checks the result, errno, exact system calls, open
// descriptors and heap allocations of each. One table varies the node under a single operation,
// another varies the operation under a missing node and a refused open, and a last test keeps two
// registrations open to inspect their descriptors. Each case starts its own session, so connection
// numbers count from 1.
struct node_case {
    // Becomes part of the gtest name through label_of_case, so it must be unique within its suite
    // and hold only letters, digits and underscores.
    const char *label;
    emu::device_setup setup;
    bool usable;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const node_case &c, std::ostream *out) { *out << c.label; }

using DeviceNode = on_emulated_device_with<node_case>;

TEST_P(DeviceNode, IsOpenedOnlyWhenItIsACharacterDeviceOutsideTheMiscMajor) {
    auto &device = start_session(GetParam().setup);
    const auto call = run(device, [] { return watchdog_init_done(); });
    if (GetParam().usable) {
        EXPECT_EQ(call.result, WATCHDOG_OK);
        EXPECT_EQ(call.calls,
                  (std::vector<std::string>{calls::stat, calls::open, calls::write(1, "init-done"), calls::close(1)}));
        // Seen from the driver's side: the command arrived, as well as being written.
        EXPECT_EQ(device.driver(1).records(), std::vector<std::string>{"init-done"});
    } else {
        EXPECT_EQ(call.result, WATCHDOG_ERR_BADFD);
        EXPECT_EQ(call.error, ENODEV);
        // The node is rejected on the stat alone and is never opened.
        EXPECT_EQ(call.calls, std::vector<std::string>{calls::stat});
        EXPECT_EQ(device.connections(), 0u);
    }
    EXPECT_EQ(call.descriptors_after, call.descriptors_before);
    EXPECT_EQ(call.allocations, 0u);
}

// Only the major separates the char_device cases: 10 is refused while 0 and 240 pass, so 0 must
// not be treated as unset. The symlink passes, so the lookup judges its target.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, DeviceNode,
    ::testing::Values(node_case{"missing", with_node(emu::node_kind::missing), false},
                      node_case{"regular_file", with_node(emu::node_kind::regular_file), false},
                      node_case{"directory", with_node(emu::node_kind::directory), false},
                      node_case{"fifo", with_node(emu::node_kind::fifo), false},
                      node_case{"block_device", with_node(emu::node_kind::block_device), false},
                      node_case{"char_device_misc_major", with_node(emu::node_kind::char_device, 10), false},
                      node_case{"char_device_major_0", with_node(emu::node_kind::char_device, 0), true},
                      node_case{"char_device_major_240", with_node(emu::node_kind::char_device, 240), true},
                      node_case{"symlink_to_char_device", with_node(emu::node_kind::symlink_to_char_device), true}),
    label_of_case{});

// Every operation that opens the device passes the channel's answer through.
struct caller_case {
    const char *label;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    int32_t (*call)();
};

void PrintTo(const caller_case &c, std::ostream *out) { *out << c.label; }

const caller_case every_caller[] = {
    {"init_start", [] { return watchdog_init_start(0); }},
    {"init_done", [] { return watchdog_init_done(); }},
    {"register", [] { return watchdog_register("client"); }},
    {"announce", [] { return watchdog_announce("client", 30); }},
};

using OpeningCaller = on_emulated_device_with<caller_case>;

// A stat of a missing path fails with ENOENT, so the library has to replace errno before it
// returns.
TEST_P(OpeningCaller, ReportsNoUsableNodeAsBadfdWithEnodevNotEnoent) {
    const auto call = run(start_session(with_node(emu::node_kind::missing)), GetParam().call);
    EXPECT_EQ(call.result, WATCHDOG_ERR_BADFD);
    EXPECT_EQ(call.error, ENODEV);
    EXPECT_EQ(call.calls, std::vector<std::string>{calls::stat});
    EXPECT_EQ(call.descriptors_after, call.descriptors_before);
    EXPECT_EQ(call.allocations, 0u);
}

TEST_P(OpeningCaller, ReportsARefusedOpenWithTheOpenErrno) {
    for (const int refusal : {EACCES, EBUSY}) {
        // Each pass replaces the session, which gives the second errno a fresh device.
        const auto call = run(start_session(with_faults({emu::refuse_open(refusal)})), GetParam().call);
        EXPECT_EQ(call.result, WATCHDOG_ERR_OPEN);
        EXPECT_EQ(call.error, refusal);
        // No close follows, because a refused open leaves no descriptor to release.
        EXPECT_EQ(call.calls, (std::vector<std::string>{calls::stat, calls::open}));
        EXPECT_EQ(call.descriptors_after, call.descriptors_before);
        EXPECT_EQ(call.allocations, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCaller, OpeningCaller, ::testing::ValuesIn(every_caller), label_of_case{});

using RegistrationDescriptor = on_emulated_device;

TEST_F(RegistrationDescriptor, IsCloseOnExecBlockingAndDistinctForEachRegistration) {
    auto &device = start_session();
    const auto first = run(device, [] { return watchdog_register("first"); });
    const auto second = run(device, [] { return watchdog_register("second"); });
    ASSERT_GE(first.result, 1);
    ASSERT_GE(second.result, 1);
    EXPECT_NE(first.result, second.result);
    // Each registration looks the node up afresh.
    EXPECT_EQ(second.calls, (std::vector<std::string>{calls::stat, calls::open, calls::write(2, "register second")}));
    // Unlike the one-shot calls, a registration keeps its descriptor open after it returns.
    EXPECT_EQ(second.descriptors_after, second.descriptors_before + 1);
    for (const int32_t handle : {first.result, second.result}) {
        // A handle is not a descriptor number, so it is translated before fcntl can use it.
        const int fd = watchdog_get_fd(handle);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        const int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
    }
    // The driver sees the flags as the kernel got them, so whatever libc adds to an open must be
    // included.
    EXPECT_EQ(device.driver(1).open_flags(), O_RDWR | O_CLOEXEC | emu::libc_open_adds);
    EXPECT_EQ(device.driver(2).records(), std::vector<std::string>{"register second"});
    drop(first.result);
    drop(second.result);
}

}  // namespace
}  // namespace revozavoz::test
