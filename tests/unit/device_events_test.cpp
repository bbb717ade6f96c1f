// Taking device events: one byte per call, the blocking mode each operation
// sets (and only when it must change), and how every kind of read result is
// reported.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace revozavoz::test {
namespace {

// Drives watchdog_wait and watchdog_poll on a registered handle and checks both what they return
// and which fcntl and read calls they make. The ReadResult tables cover a single call on a fresh
// handle, one table per operation, while the DeviceEvents tests follow several calls on one
// handle. What links those calls is the O_NONBLOCK flag of the descriptor: poll sets it, wait
// clears it, and it stays as the last call left it, which also affects a later trigger. An event
// or a fault has to be in place before a wait, which would otherwise block.
const std::string make_nonblocking = calls::set_flags(1, "O_RDWR|O_NONBLOCK");
// F_SETFL takes the whole set of status flags, so the expected text names the access mode too.
// Both strings fit connection 1 with no further flag set; the test that adds O_APPEND spells out
// its own.
const std::string make_blocking = calls::set_flags(1, "O_RDWR");

// Asks the kernel directly from the test, outside run, so this fcntl does not show up in the calls
// a case compares.
bool is_nonblocking(int32_t handle) { return (fcntl(watchdog_get_fd(handle), F_GETFL) & O_NONBLOCK) != 0; }

// What the driver has done before the call under test: left the line quiet, sent one byte of value
// 0, or closed its end.
enum class pending { nothing, zero_byte, end_of_file };

struct read_case {
    const char *label;
    // Takes the handle as an argument because the handle exists only once the test has registered,
    // long after the table was built.
    int32_t (*call)(int32_t handle);
    pending before;
    std::vector<emu::fault> faults;
    int32_t result;
    std::optional<int> error;  // examined after failures only
    std::vector<std::string> calls;
};

void PrintTo(const read_case &c, std::ostream *out) { *out << c.label; }

using ReadResult = on_emulated_device_with<read_case>;

// The faults are already active while the client registers. That is harmless here, since the
// tables only make the first read fail and registering reads nothing.
TEST_P(ReadResult, IsReportedByTheMappingOfItsOperation) {
    const auto &expected = GetParam();
    const int32_t handle = register_client(with_faults(expected.faults));
    ASSERT_GE(handle, 1);
    auto &device = session();
    // The byte is queued before the call starts, so even a blocking read returns at once. Its
    // value is 0 on purpose: the result must still be 1, which shows that the operation reports
    // that an event came and not the byte itself.
    if (expected.before == pending::zero_byte) {
        ASSERT_TRUE(device.driver(1).send_event('\0'));
    }
    // With the driver's end closed, the read returns 0 bytes immediately instead of blocking. Both
    // operations count that as an event and give 1.
    if (expected.before == pending::end_of_file) device.driver(1).close();
    const auto call = run(device, [&] { return expected.call(handle); });
    EXPECT_EQ(call.result, expected.result);
    // Cases that take an event leave this empty, as errno means nothing there. The poll case
    // nothing_pending does fill it, because its result 0 comes with EAGAIN.
    if (expected.error) {
        EXPECT_EQ(call.error, *expected.error);
    }
    EXPECT_EQ(call.calls, expected.calls);
    // Holds for the failures as well: even after EBADF the library leaves the descriptor open, and
    // the handle still has to be dropped below.
    EXPECT_EQ(call.descriptors_after, call.descriptors_before);
    EXPECT_EQ(call.allocations, 0u);
    drop(handle);
}

int32_t wait(int32_t handle) { return watchdog_wait(handle); }
int32_t poll(int32_t handle) { return watchdog_poll(handle); }

// A newly registered descriptor is blocking, which is what wait needs, so it reads the flags and
// writes nothing back.
const std::vector<std::string> wait_calls{calls::get_flags(1), calls::read(1)};
// The first poll on a handle has to switch the mode before it reads. This list copies
// make_nonblocking, which must therefore stay defined above it in this file.
const std::vector<std::string> poll_calls{calls::get_flags(1), make_nonblocking, calls::read(1)};

// Hits the first read of the session, which is the one made by the operation under test.
emu::fault failed_read(int error) { return emu::fail_nth(emu::op::read, 1, error); }

// EBADF alone maps to WATCHDOG_ERR_BADFD; EINTR, EAGAIN and EIO all become WATCHDOG_ERR_MISC with
// errno kept. EAGAIN counts as a failure because a wait has no result for "nothing yet". Each
// failing case expects a single read, so no error leads to a retry.
INSTANTIATE_TEST_SUITE_P(Wait, ReadResult,
                         ::testing::Values(read_case{.label = "event_byte_0",
                                                     .call = wait,
                                                     .before = pending::zero_byte,
                                                     .faults = {},
                                                     .result = 1,
                                                     .error = {},
                                                     .calls = wait_calls},
                                           read_case{.label = "end_of_file_is_an_event",
                                                     .call = wait,
                                                     .before = pending::end_of_file,
                                                     .faults = {},
                                                     .result = 1,
                                                     .error = {},
                                                     .calls = wait_calls},
                                           read_case{.label = "ebadf",
                                                     .call = wait,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EBADF)},
                                                     .result = WATCHDOG_ERR_BADFD,
                                                     .error = EBADF,
                                                     .calls = wait_calls},
                                           read_case{.label = "eintr",
                                                     .call = wait,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EINTR)},
                                                     .result = WATCHDOG_ERR_MISC,
                                                     .error = EINTR,
                                                     .calls = wait_calls},
                                           read_case{.label = "eagain_is_a_failure",
                                                     .call = wait,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EAGAIN)},
                                                     .result = WATCHDOG_ERR_MISC,
                                                     .error = EAGAIN,
                                                     .calls = wait_calls},
                                           read_case{.label = "eio",
                                                     .call = wait,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EIO)},
                                                     .result = WATCHDOG_ERR_MISC,
                                                     .error = EIO,
                                                     .calls = wait_calls}),
                         label_of_case{});

// Differs from the wait table in two ways: F_SETFL comes before the read, and an empty device
// gives 0 with EAGAIN instead of an error. That EAGAIN comes from a real non-blocking read, not
// from a fault. EINTR stays a failure and is not folded into "nothing pending".
INSTANTIATE_TEST_SUITE_P(Poll, ReadResult,
                         ::testing::Values(read_case{.label = "event_byte_0",
                                                     .call = poll,
                                                     .before = pending::zero_byte,
                                                     .faults = {},
                                                     .result = 1,
                                                     .error = {},
                                                     .calls = poll_calls},
                                           read_case{.label = "end_of_file_is_an_event",
                                                     .call = poll,
                                                     .before = pending::end_of_file,
                                                     .faults = {},
                                                     .result = 1,
                                                     .error = {},
                                                     .calls = poll_calls},
                                           read_case{.label = "nothing_pending",
                                                     .call = poll,
                                                     .before = pending::nothing,
                                                     .faults = {},
                                                     .result = 0,
                                                     .error = EAGAIN,
                                                     .calls = poll_calls},
                                           read_case{.label = "ebadf",
                                                     .call = poll,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EBADF)},
                                                     .result = WATCHDOG_ERR_BADFD,
                                                     .error = EBADF,
                                                     .calls = poll_calls},
                                           read_case{.label = "eintr",
                                                     .call = poll,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EINTR)},
                                                     .result = WATCHDOG_ERR_MISC,
                                                     .error = EINTR,
                                                     .calls = poll_calls},
                                           read_case{.label = "eio",
                                                     .call = poll,
                                                     .before = pending::nothing,
                                                     .faults = {failed_read(EIO)},
                                                     .result = WATCHDOG_ERR_MISC,
                                                     .error = EIO,
                                                     .calls = poll_calls}),
                         label_of_case{});

using DeviceEvents = on_emulated_device;

// Three bytes are queued, so four polls must give 1, 1, 1 and 0. A read of more than one byte
// would swallow several events at once and bring the 0 too early.
TEST_F(DeviceEvents, AreTakenOneBytePerCall) {
    const int32_t handle = register_client();
    auto &device = session();
    for (const char byte : {'a', 'b', 'c'}) {
        ASSERT_TRUE(device.driver(1).send_event(byte));
    }
    // From the second poll on the descriptor is already non-blocking, so F_SETFL drops out and two
    // calls remain.
    const std::vector<std::string> steady{calls::get_flags(1), calls::read(1)};
    const std::vector<std::vector<std::string>> expected_calls{poll_calls, steady, steady, steady};
    const int32_t expected_results[] = {1, 1, 1, 0};
    for (int i = 0; i < 4; ++i) {
        // Names the failing round in the output, since all four share the same assertions.
        SCOPED_TRACE(i);
        const auto call = run(device, [=] { return watchdog_poll(handle); });
        EXPECT_EQ(call.result, expected_results[i]);
        EXPECT_EQ(call.calls, expected_calls[i]);
        EXPECT_EQ(call.allocations, 0u);
    }
    drop(handle);
}

// The mode stays after each call and is written only when it must change,
// with every other status flag as it was.
TEST_F(DeviceEvents, SetTheirModeOnlyWhenItChangesAndKeepOtherFlags) {
    // Each of the four library calls below reads exactly once, so read 4 belongs to the last wait.
    // Adding or removing a call before it means changing this number.
    const int32_t handle = register_client(with_faults({emu::fail_nth(emu::op::read, 4, EIO)}));
    auto &device = session();
    const int fd = watchdog_get_fd(handle);
    // O_APPEND stands in for a status flag that the library did not set. If a mode change wrote
    // fixed flags instead of editing the ones it had read, this bit would be lost.
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND), 0);
    const auto poll_call = [=] { return watchdog_poll(handle); };
    const auto wait_call = [=] { return watchdog_wait(handle); };

    const auto first_poll = run(device, poll_call);
    EXPECT_EQ(first_poll.result, 0);
    EXPECT_EQ(first_poll.calls,
              (std::vector<std::string>{calls::get_flags(1), calls::set_flags(1, "O_RDWR|O_APPEND|O_NONBLOCK"),
                                        calls::read(1)}));
    EXPECT_TRUE(is_nonblocking(handle));
    const auto second_poll = run(device, poll_call);
    EXPECT_EQ(second_poll.result, 0);
    EXPECT_EQ(second_poll.calls, (std::vector<std::string>{calls::get_flags(1), calls::read(1)}));

    // Needed before the wait: it switches the descriptor to blocking, and with nothing pending its
    // read would not return.
    ASSERT_TRUE(device.driver(1).send_event());
    const auto first_wait = run(device, wait_call);
    EXPECT_EQ(first_wait.result, 1);
    // Only O_NONBLOCK is gone from the written flags; O_APPEND is carried over.
    EXPECT_EQ(first_wait.calls,
              (std::vector<std::string>{calls::get_flags(1), calls::set_flags(1, "O_RDWR|O_APPEND"), calls::read(1)}));
    EXPECT_FALSE(is_nonblocking(handle));
    // Read 4 fails: the mode stays blocking whatever the result.
    const auto failed_wait = run(device, wait_call);
    EXPECT_EQ(failed_wait.result, WATCHDOG_ERR_MISC);
    // The previous wait already left the descriptor blocking, so no F_SETFL is expected here.
    EXPECT_EQ(failed_wait.calls, (std::vector<std::string>{calls::get_flags(1), calls::read(1)}));
    EXPECT_FALSE(is_nonblocking(handle));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
    drop(handle);
}

// When F_GETFL fails, poll does not attempt F_SETFL, as it has no current flags to build on. It
// goes on to read and reports what the read gives, so the failed fcntl is not visible in the
// result.
TEST_F(DeviceEvents, ReadInTheCurrentModeWhenTheFlagsCannotBeRead) {
    const int32_t handle = register_client(with_faults({emu::fail_nth(emu::op::get_flags, 1, EIO)}));
    auto &device = session();
    // Without this byte the poll would hang, because the descriptor is still in blocking mode.
    ASSERT_TRUE(device.driver(1).send_event());
    // Blocking still, so the read takes the pending byte.
    const auto call = run(device, [=] { return watchdog_poll(handle); });
    EXPECT_EQ(call.result, 1);
    EXPECT_EQ(call.calls, (std::vector<std::string>{calls::get_flags(1), calls::read(1)}));
    EXPECT_FALSE(is_nonblocking(handle));
    drop(handle);
}

TEST_F(DeviceEvents, WaitReadsNonBlockingWhenTheFlagsCannotBeWritten) {
    // The poll below makes the first F_SETFL, which succeeds, so the second is the one with which
    // wait tries to clear O_NONBLOCK.
    const int32_t handle = register_client(with_faults({emu::fail_nth(emu::op::set_flags, 2, EIO)}));
    auto &device = session();
    ASSERT_EQ(run(device, [=] { return watchdog_poll(handle); }).result, 0);
    // Nothing is pending and the descriptor is still non-blocking, so the read ends at once with
    // EAGAIN, which wait maps to WATCHDOG_ERR_MISC. The EIO from fcntl is overwritten and does not
    // reach the caller.
    const auto call = run(device, [=] { return watchdog_wait(handle); });
    EXPECT_EQ(call.result, WATCHDOG_ERR_MISC);
    EXPECT_EQ(call.error, EAGAIN);
    EXPECT_EQ(call.calls, (std::vector<std::string>{calls::get_flags(1), make_blocking, calls::read(1)}));
    EXPECT_TRUE(is_nonblocking(handle));
    drop(handle);
}

// Left non-blocking by a poll, a trigger the device cannot take at once
// fails at once instead of waiting.
TEST_F(DeviceEvents, LeaveAPolledHandleWhoseTriggerFailsWhenTheDeviceIsFull) {
    auto setup = emu::device_setup{};
    // Keeps the driver from draining what is sent, so that the loop below can fill the device.
    setup.collect_records = false;
    const int32_t handle = register_client(setup);
    auto &device = session();
    ASSERT_EQ(run(device, [=] { return watchdog_poll(handle); }).result, 0);
    const int fd = watchdog_get_fd(handle);
    // Fills the device one byte at a time, straight from the test, so none of it is recorded.
    // MSG_DONTWAIT makes the last send fail instead of blocking the test.
    while (send(fd, "x", 1, MSG_DONTWAIT) == 1) {
    }
    // Confirms that the loop ended because there was no room left and not through some other send
    // error.
    ASSERT_EQ(errno, EAGAIN);
    const auto call = run(device, [=] { return watchdog_trigger(handle); });
    EXPECT_EQ(call.result, WATCHDOG_ERR_MISC);
    EXPECT_EQ(call.error, EAGAIN);
    // The lone write shows that trigger neither reads nor changes the mode; it inherits what the
    // poll left behind.
    EXPECT_EQ(call.calls, std::vector<std::string>{calls::write(1, "trigger")});
    drop(handle);
}

// The type a signal handler may write and ordinary code may read afterwards.
volatile sig_atomic_t interruptions = 0;
void count_interruption(int) { interruptions = interruptions + 1; }

TEST_F(DeviceEvents, WaitInterruptedByASignalGivesMiscWithEintr) {
    struct sigaction interrupting {};
    interrupting.sa_handler = count_interruption;
    sigemptyset(&interrupting.sa_mask);
    interrupting.sa_flags = 0;  // no SA_RESTART: the read must fail, not resume
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);
    interruptions = 0;

    const int32_t handle = register_client();
    auto &device = session();
    // Uses start instead of run, because the test's own thread must stay free to send the signal
    // while the job is blocked.
    auto blocked = device.start(measured([=] { return watchdog_wait(handle); }));
    // The signal must not go out before the read is reached. Handled earlier, it would interrupt
    // nothing, and the wait would then block with no event coming.
    ASSERT_TRUE(device.wait_for_call(calls::read(1)));
    device.signal_target(SIGUSR1);
    // Waits for the job to end, so the counter and the recorded calls are final when they are
    // examined.
    const auto call = outcome_of<int32_t>(blocked.get());
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(call.result, WATCHDOG_ERR_MISC);
    EXPECT_EQ(call.error, EINTR);
    EXPECT_EQ(interruptions, 1);
    // One read, not retried. What follows it is signal delivery (the return
    // from the handler; a sanitizer's deferral adds rt_sigprocmask), never the
    // library's.
    ASSERT_GE(call.calls.size(), 2u);
    // Compares only the first two calls, as the number of signal-related entries after them can
    // vary. The size check above keeps begin() + 2 within the list.
    EXPECT_EQ(std::vector<std::string>(call.calls.begin(), call.calls.begin() + 2),
              (std::vector<std::string>{calls::get_flags(1), calls::read(1)}));
    // Each remaining entry must start with "rt_sig" or be the recorded signal return. A second
    // read or an fcntl would fail here.
    for (auto later = call.calls.begin() + 2; later != call.calls.end(); ++later) {
        EXPECT_TRUE(later->rfind("rt_sig", 0) == 0 || *later == emu::recorded_signal_return) << *later;
    }
    // The return from the handler has to be among the recorded calls, which ties the EINTR to the
    // signal.
    EXPECT_NE(std::find(call.calls.begin(), call.calls.end(), emu::recorded_signal_return), call.calls.end());
    drop(handle);
}

}  // namespace
}  // namespace revozavoz::test
