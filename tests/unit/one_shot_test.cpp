// Start-up notifications and announcements: one connection per call, the
// exact bytes it carries, how a failed or short write is reported, and that
// the descriptor is gone when the call returns, whatever the result.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace revozavoz::test {
namespace {

// Runs watchdog_init_start, watchdog_init_done and watchdog_announce, each on a fresh device, and
// compares the calls the library made with the records the driver received. A single test body
// serves both tables; a case supplies the faults, the operation and everything expected of it. The
// two views differ once a write fails or comes up short, and that difference shows what the
// library reports and what it passes over in silence. Whatever the result, the sequence is stat,
// open, one or two writes, close. The 64-byte name sits at namespace scope so that a lambda
// without captures can use it.
const std::string name_of_64(WATCHDOG_NAME_MAX, 'n');

// One call with all it should cause. The tables use designated initialisers, which must follow the
// order of these fields, so a new field has to be added at the same place in the cases.
struct one_shot_case {
    const char *label;
    // In force from the start of the session. A number in fail_nth counts calls of that one kind,
    // so write 2 is the timeout of an announcement, however many other calls come before it.
    std::vector<emu::fault> faults;
    // A function pointer without parameters, so each case fixes its arguments inside its lambda,
    // and the lambda cannot capture.
    int32_t (*call)();
    // Follows the first write alone. A failed close, a short write or a failed timeout write still
    // ends in WATCHDOG_OK if the first write did not fail.
    int32_t result;
    // Left empty wherever the result is WATCHDOG_OK, even when a fault made some call fail on the
    // way, since errno has no meaning for the caller then.
    std::optional<int> error;  // examined after failures only
    // What the library asked for, in order. A write is listed with its full text even if the fault
    // made it fail or cut it short.
    std::vector<std::string> calls;
    // A failed write leaves no entry, and neither does a write of zero bytes. A short one leaves
    // its truncated text.
    std::vector<std::string> records;  // as the driver received them
};

void PrintTo(const one_shot_case &c, std::ostream *out) { *out << c.label; }

using OneShot = on_emulated_device_with<one_shot_case>;

// The same checks apply to successes and failures: exactly one connection, closed at the end, no
// descriptor left over and no heap allocation. A new case therefore needs only a table entry, as
// long as it opens the device; a call refused before the open would stop at the connection check.
TEST_P(OneShot, SendsItsCommandsAndLeavesNoDescriptor) {
    const auto &expected = GetParam();
    // The node itself is the default, usable one, so what goes wrong in these cases happens after
    // the open.
    auto &device = start_session(with_faults(expected.faults));
    const auto call = run(device, expected.call);
    EXPECT_EQ(call.result, expected.result);
    // Needed because a case may leave errno open; dereferencing an empty optional would be
    // undefined.
    if (expected.error) {
        EXPECT_EQ(call.error, *expected.error);
    }
    // An exact comparison, so a retried write or a second close would fail the case just as a
    // missing call would.
    EXPECT_EQ(call.calls, expected.calls);
    // Stops the test here if the count is wrong, because driver(1) below relies on the connection
    // having been made.
    ASSERT_EQ(device.connections(), 1u);
    EXPECT_EQ(device.driver(1).records(), expected.records);
    // The driver's own view of the close. It also holds where the close is made to report EIO, so
    // a single close call is enough and is not repeated.
    EXPECT_TRUE(device.driver(1).client_closed());
    // Counted in the process, independently of what the driver saw, so a descriptor other than the
    // device's would be noticed too.
    EXPECT_EQ(call.descriptors_after, call.descriptors_before);
    // Covers the library call alone, including the formatting of the command; a 64-byte name must
    // be handled without the heap as well.
    EXPECT_EQ(call.allocations, 0u);
}

// Wraps the expected writes in the calls that surround them. For "start sensor" and "timeout 30"
// it gives stat, open, the two writes and close, all on connection 1, so both commands have to
// share one descriptor.
std::vector<std::string> one_shot_calls(const std::vector<std::string> &writes) {
    std::vector<std::string> sequence{calls::stat, calls::open};
    std::transform(writes.begin(), writes.end(), std::back_inserter(sequence),
                   [](const std::string &escaped) { return calls::write(1, escaped); });
    // Added for the failing cases as well: a write error must not skip the close.
    sequence.push_back(calls::close(1));
    return sequence;
}

// The labels count bytes without a terminator: "init-start " is 11, so 0 makes 12 and the ten
// digits of INT32_MAX make 21. Only EBADF gives WATCHDOG_ERR_BADFD; other write errors give
// WATCHDOG_ERR_MISC, and EINTR is not retried. Short writes lose their last bytes: 3 off the 13 of
// "init-start 12" leaves "init-start", and 9 off "init-done" leaves nothing, yet both return
// WATCHDOG_OK. The rest is not sent in a second write.
INSTANTIATE_TEST_SUITE_P(StartUp, OneShot,
                         ::testing::Values(one_shot_case{.label = "init_start_0_is_12_bytes",
                                                         .faults = {},
                                                         .call = [] { return watchdog_init_start(0); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"init-start 0"}),
                                                         .records = {"init-start 0"}},
                                           one_shot_case{.label = "init_start_largest_is_21_bytes",
                                                         .faults = {},
                                                         .call = [] { return watchdog_init_start(INT32_MAX); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"init-start 2147483647"}),
                                                         .records = {"init-start 2147483647"}},
                                           one_shot_case{.label = "init_done_is_9_bytes",
                                                         .faults = {},
                                                         .call = [] { return watchdog_init_done(); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"init-done"}),
                                                         .records = {"init-done"}},
                                           one_shot_case{.label = "write_ebadf",
                                                         .faults = {emu::fail_nth(emu::op::write, 1, EBADF)},
                                                         .call = [] { return watchdog_init_done(); },
                                                         .result = WATCHDOG_ERR_BADFD,
                                                         .error = EBADF,
                                                         .calls = one_shot_calls({"init-done"}),
                                                         .records = {}},
                                           one_shot_case{.label = "write_eintr_is_not_retried",
                                                         .faults = {emu::fail_nth(emu::op::write, 1, EINTR)},
                                                         .call = [] { return watchdog_init_start(7); },
                                                         .result = WATCHDOG_ERR_MISC,
                                                         .error = EINTR,
                                                         .calls = one_shot_calls({"init-start 7"}),
                                                         .records = {}},
                                           one_shot_case{.label = "write_eio",
                                                         .faults = {emu::fail_nth(emu::op::write, 1, EIO)},
                                                         .call = [] { return watchdog_init_start(7); },
                                                         .result = WATCHDOG_ERR_MISC,
                                                         .error = EIO,
                                                         .calls = one_shot_calls({"init-start 7"}),
                                                         .records = {}},
                                           // The code is fixed before the close; errno is what the close left.
                                           one_shot_case{.label = "failed_close_keeps_the_code_of_the_write",
                                                         .faults = {emu::fail_nth(emu::op::write, 1, EBADF),
                                                                    emu::fail_nth(emu::op::close, 1, EIO)},
                                                         .call = [] { return watchdog_init_done(); },
                                                         .result = WATCHDOG_ERR_BADFD,
                                                         .error = EIO,
                                                         .calls = one_shot_calls({"init-done"}),
                                                         .records = {}},
                                           one_shot_case{.label = "failed_close_after_success",
                                                         .faults = {emu::fail_nth(emu::op::close, 1, EIO)},
                                                         .call = [] { return watchdog_init_done(); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"init-done"}),
                                                         .records = {"init-done"}},
                                           one_shot_case{.label = "short_write_is_success",
                                                         .faults = {emu::short_writes(3)},
                                                         .call = [] { return watchdog_init_start(12); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"init-start 12"}),
                                                         .records = {"init-start"}},
                                           one_shot_case{.label = "zero_length_write_is_success",
                                                         .faults = {emu::short_writes(9)},
                                                         .call = [] { return watchdog_init_done(); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"init-done"}),
                                                         .records = {}}),
                         label_of_case{});

// Timeout 0 means that no timeout command is sent; any failure of the start write also holds it
// back. Once start is written the result is settled, so an EIO on the timeout is dropped. A start
// cut from 12 bytes to 9, "start sen", still counts as written and the timeout follows. An empty
// name keeps the trailing space, giving 6 bytes, and 64 bytes of name give 70. The name with
// %s%n%d must arrive unchanged, which fails if it is ever used as a format string.
INSTANTIATE_TEST_SUITE_P(Announce, OneShot,
                         ::testing::Values(one_shot_case{.label = "timeout_0_sends_start_alone",
                                                         .faults = {},
                                                         .call = [] { return watchdog_announce("sensor", 0); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"start sensor"}),
                                                         .records = {"start sensor"}},
                                           one_shot_case{.label = "timeout_30_follows_start_on_the_same_descriptor",
                                                         .faults = {},
                                                         .call = [] { return watchdog_announce("sensor", 30); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"start sensor", "timeout 30"}),
                                                         .records = {"start sensor", "timeout 30"}},
                                           one_shot_case{.label = "empty_name_is_6_bytes",
                                                         .faults = {},
                                                         .call = [] { return watchdog_announce("", 0); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"start "}),
                                                         .records = {"start "}},
                                           one_shot_case{
                                               .label = "name_of_64_bytes_is_70",
                                               .faults = {},
                                               .call = [] { return watchdog_announce(name_of_64.c_str(), 0); },
                                               .result = WATCHDOG_OK,
                                               .error = {},
                                               .calls = one_shot_calls({"start " + name_of_64}),
                                               .records = {"start " + name_of_64}},
                                           one_shot_case{.label = "conversions_in_the_name_are_sent_as_they_are",
                                                         .faults = {},
                                                         .call = [] { return watchdog_announce("%s%n%d", 1); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"start %s%n%d", "timeout 1"}),
                                                         .records = {"start %s%n%d", "timeout 1"}},
                                           one_shot_case{.label = "failed_timeout_write_is_not_reported",
                                                         .faults = {emu::fail_nth(emu::op::write, 2, EIO)},
                                                         .call = [] { return watchdog_announce("sensor", 30); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"start sensor", "timeout 30"}),
                                                         .records = {"start sensor"}},
                                           one_shot_case{.label = "failed_start_write_sends_no_timeout",
                                                         .faults = {emu::fail_nth(emu::op::write, 1, EIO)},
                                                         .call = [] { return watchdog_announce("sensor", 30); },
                                                         .result = WATCHDOG_ERR_MISC,
                                                         .error = EIO,
                                                         .calls = one_shot_calls({"start sensor"}),
                                                         .records = {}},
                                           one_shot_case{.label = "start_write_ebadf",
                                                         .faults = {emu::fail_nth(emu::op::write, 1, EBADF)},
                                                         .call = [] { return watchdog_announce("sensor", 0); },
                                                         .result = WATCHDOG_ERR_BADFD,
                                                         .error = EBADF,
                                                         .calls = one_shot_calls({"start sensor"}),
                                                         .records = {}},
                                           one_shot_case{.label = "short_start_write_is_success",
                                                         .faults = {emu::short_writes(3, 1)},
                                                         .call = [] { return watchdog_announce("sensor", 30); },
                                                         .result = WATCHDOG_OK,
                                                         .error = {},
                                                         .calls = one_shot_calls({"start sensor", "timeout 30"}),
                                                         .records = {"start sen", "timeout 30"}}),
                         label_of_case{});

}  // namespace
}  // namespace revozavoz::test
