// Registered clients: the registration's command bytes, the commands on a
// handle, how failed, short and interrupted writes are reported, and when
// the registration's descriptor is closed.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace revozavoz::test {
namespace {

// Drives the library's C calls against an emulated device and compares what they return with what
// reached the device. A test starts a session, with any faults planned in advance, and passes a
// lambda to run, which hands back the result, errno, the logged system calls, the descriptor
// counts before and after, and the allocations. The records of driver(1), the first connection,
// show the bytes that arrived. Parameterised tests take their cases from tables; the plain tests
// at the end cover sequences on one handle and a handle that no registration returned.
struct name_case {
    const char *label;
    std::string name;
    std::string escaped;  // the name as the call record shows it
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure would show the case as raw bytes.
void PrintTo(const name_case &c, std::ostream *out) { *out << c.label; }

using RegisteredName = on_emulated_device_with<name_case>;

// Compares whole lists, so an extra write, a second open or a close after the registration fails
// the test just as a wrong byte does.
TEST_P(RegisteredName, IsSentByteForByteInOneWriteAndTheDescriptorStaysOpen) {
    const auto &[label, name, escaped] = GetParam();
    auto &device = start_session();
    // The init-capture gives the lambda an ordinary reference, because a structured binding could
    // not be captured directly before C++20.
    const auto call = run(device, [&name = name] { return watchdog_register(name.c_str()); });
    // Stops the test here on failure, since the rest, down to the drop, needs a real handle.
    // Handles start at 1.
    ASSERT_GE(call.result, 1);
    EXPECT_EQ(call.calls, (std::vector<std::string>{calls::stat, calls::open, calls::write(1, "register " + escaped)}));
    // The log above holds the escaped text and this record the raw bytes, so the name is checked
    // in both forms.
    EXPECT_EQ(device.driver(1).records(), std::vector<std::string>{"register " + name});
    EXPECT_FALSE(device.driver(1).client_closed());
    EXPECT_EQ(call.descriptors_after, call.descriptors_before + 1);
    EXPECT_EQ(call.allocations, 0u);
    // Comes after the client_closed check, which needs the registration to be still open.
    drop(call.result);
}

// The command is the 9 bytes of "register " plus the name, so an empty name gives 9 bytes and one
// of 64 gives 9 + 64 = 73. The conversions case would come out changed if the name were ever used
// as a format string, and the last case holds bytes that are negative where char is signed.
INSTANTIATE_TEST_SUITE_P(EveryKindOfName, RegisteredName,
                         ::testing::Values(name_case{"plain", "telemetry", "telemetry"},
                                           name_case{"empty_is_9_bytes", "", ""},
                                           name_case{"64_bytes_is_73", std::string(64, 'n'), std::string(64, 'n')},
                                           name_case{"space_and_newline", "a b\nc", "a b\\nc"},
                                           name_case{"conversions", "%s%n%x", "%s%n%x"},
                                           name_case{"bytes_above_127", "\xff\x80z", "\\xff\\x80z"}),
                         label_of_case{});

// A failed registration leaves nothing open, and its code comes from the
// write's errno even when the close fails afterwards.
struct failed_registration_case {
    const char *label;
    // A list, so that one case can make both the write and the close that follows it fail.
    std::vector<emu::fault> faults;
    int32_t result;
    // The errno left after the call. It can disagree with the result: when the write fails with
    // EBADF and the close with EIO, the result is WATCHDOG_ERR_BADFD but errno is EIO.
    int error;
};

void PrintTo(const failed_registration_case &c, std::ostream *out) { *out << c.label; }

using FailedRegistration = on_emulated_device_with<failed_registration_case>;

// The failing write still appears in the call log, because the log holds attempts. One write
// followed by one close shows that there was no second try, not even after EINTR.
TEST_P(FailedRegistration, ClosesTheDescriptorAndReportsTheWrite) {
    const auto &expected = GetParam();
    auto &device = start_session(with_faults(expected.faults));
    const auto call = run(device, [] { return watchdog_register("client"); });
    EXPECT_EQ(call.result, expected.result);
    EXPECT_EQ(call.error, expected.error);
    EXPECT_EQ(call.calls, (std::vector<std::string>{calls::stat, calls::open, calls::write(1, "register client"),
                                                    calls::close(1)}));
    EXPECT_TRUE(device.driver(1).client_closed());
    // Equal counts prove that the descriptor opened for the registration was given back, even
    // where the close was made to report EIO.
    EXPECT_EQ(call.descriptors_after, call.descriptors_before);
    EXPECT_EQ(call.allocations, 0u);
}

// Of the errno values tried here, EBADF gets a result code of its own, while EINTR and ENOSPC both
// become WATCHDOG_ERR_MISC and can be told apart only through errno.
INSTANTIATE_TEST_SUITE_P(
    WriteFailures, FailedRegistration,
    ::testing::Values(
        failed_registration_case{"ebadf", {emu::fail_nth(emu::op::write, 1, EBADF)}, WATCHDOG_ERR_BADFD, EBADF},
        failed_registration_case{"eintr", {emu::fail_nth(emu::op::write, 1, EINTR)}, WATCHDOG_ERR_MISC, EINTR},
        failed_registration_case{"enospc", {emu::fail_nth(emu::op::write, 1, ENOSPC)}, WATCHDOG_ERR_MISC, ENOSPC},
        failed_registration_case{"ebadf_then_close_fails",
                                 {emu::fail_nth(emu::op::write, 1, EBADF), emu::fail_nth(emu::op::close, 1, EIO)},
                                 WATCHDOG_ERR_BADFD,
                                 EIO}),
    label_of_case{});

// Commands on a registered handle. Faults count device writes from the
// registration's, so the command under test is write 2.
struct handle_command_case {
    const char *label;
    std::vector<emu::fault> faults;
    // A plain function pointer, which lambdas without captures convert to. The handle is an
    // argument because it is not known until the test has registered.
    int32_t (*call)(int32_t handle);
    int32_t result;
    std::optional<int> error;  // examined after failures only
    // Calls made by the command under test alone; those of the registration came before run and
    // are not in its log.
    std::vector<std::string> calls;
    std::vector<std::string> records;  // after "register client"
    // Decides three things in the test: whether the driver must see the client as closed, whether
    // the descriptor count drops by one, and whether the test still has a handle to drop.
    bool still_registered;
};

void PrintTo(const handle_command_case &c, std::ostream *out) { *out << c.label; }

using HandleCommand = on_emulated_device_with<handle_command_case>;

// Registers first and runs a single command inside run, so the result, the log and the descriptor
// counts describe that command and nothing else.
TEST_P(HandleCommand, MakesOneWriteAndReportsIt) {
    const auto &expected = GetParam();
    // The faults have to be in place before the registration so that its write is counted as
    // number 1. Closes are counted separately: a successful registration makes none, so close 1
    // belongs to the release.
    const int32_t handle = register_client(with_faults(expected.faults));
    ASSERT_GE(handle, 1);
    auto &device = session();
    const auto call = run(device, [&] { return expected.call(handle); });
    EXPECT_EQ(call.result, expected.result);
    if (expected.error) {
        EXPECT_EQ(call.error, *expected.error);
    }
    EXPECT_EQ(call.calls, expected.calls);
    // The driver keeps records for the whole connection, unlike the log of one run, so the
    // registration's own record has to come first in the expected list.
    std::vector<std::string> records{"register client"};
    records.insert(records.end(), expected.records.begin(), expected.records.end());
    EXPECT_EQ(device.driver(1).records(), records);
    EXPECT_EQ(device.driver(1).client_closed(), !expected.still_registered);
    EXPECT_EQ(call.descriptors_after, call.descriptors_before - (expected.still_registered ? 0 : 1));
    EXPECT_EQ(call.allocations, 0u);
    // After a successful release the descriptor is already closed and its number may be given to
    // another file, so the handle must not be dropped a second time.
    if (expected.still_registered) drop(handle);
}

// Log entries shared by both tables below. The 1 is the connection opened by the registration,
// which the commands must reuse instead of opening the device again.
const std::string trigger = calls::write(1, "trigger");
const std::string release = calls::write(1, "release");

// "timeout " takes 8 bytes, so a value of 1 makes 9 bytes and INT32_MAX, with its 10 digits, makes
// 18. A timeout of 0 is refused before any system call, which is why errno must still hold
// emu::errno_before_job. A release counts as done once its write succeeds: if the close then fails
// with EIO, the result is still WATCHDOG_OK and the driver sees the client gone.
INSTANTIATE_TEST_SUITE_P(
    Commands, HandleCommand,
    ::testing::Values(handle_command_case{.label = "settimeout_1_is_9_bytes",
                                          .faults = {},
                                          .call = [](int32_t h) { return watchdog_settimeout(h, 1); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {calls::write(1, "timeout 1")},
                                          .records = {"timeout 1"},
                                          .still_registered = true},
                      handle_command_case{.label = "settimeout_largest_is_18_bytes",
                                          .faults = {},
                                          .call = [](int32_t h) { return watchdog_settimeout(h, INT32_MAX); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {calls::write(1, "timeout 2147483647")},
                                          .records = {"timeout 2147483647"},
                                          .still_registered = true},
                      handle_command_case{.label = "settimeout_0_writes_nothing",
                                          .faults = {},
                                          .call = [](int32_t h) { return watchdog_settimeout(h, 0); },
                                          .result = WATCHDOG_ERR_TIMEOUT,
                                          .error = emu::errno_before_job,
                                          .calls = {},
                                          .records = {},
                                          .still_registered = true},
                      handle_command_case{.label = "trigger",
                                          .faults = {},
                                          .call = [](int32_t h) { return watchdog_trigger(h); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {trigger},
                                          .records = {"trigger"},
                                          .still_registered = true},
                      handle_command_case{.label = "release_closes",
                                          .faults = {},
                                          .call = [](int32_t h) { return watchdog_release(h); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {release, calls::close(1)},
                                          .records = {"release"},
                                          .still_registered = false},
                      handle_command_case{.label = "release_succeeds_when_the_close_fails",
                                          .faults = {emu::fail_nth(emu::op::close, 1, EIO)},
                                          .call = [](int32_t h) { return watchdog_release(h); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {release, calls::close(1)},
                                          .records = {"release"},
                                          .still_registered = false}),
    label_of_case{});

// A failed write leaves no record and keeps the registration, even for a release, whose close is
// not attempted. A short write counts as success and the remainder is not sent. The first argument
// of short_writes is the number of bytes cut off, the second the write it applies to: "trigger"
// has 7 bytes, so cutting 4 leaves "tri" and cutting 7 leaves nothing, while "timeout 300" has 11
// and loses 2, so "timeout 3" arrives.
INSTANTIATE_TEST_SUITE_P(
    WriteResults, HandleCommand,
    ::testing::Values(handle_command_case{.label = "trigger_ebadf",
                                          .faults = {emu::fail_nth(emu::op::write, 2, EBADF)},
                                          .call = [](int32_t h) { return watchdog_trigger(h); },
                                          .result = WATCHDOG_ERR_BADFD,
                                          .error = EBADF,
                                          .calls = {trigger},
                                          .records = {},
                                          .still_registered = true},
                      handle_command_case{.label = "trigger_eintr_is_not_retried",
                                          .faults = {emu::fail_nth(emu::op::write, 2, EINTR)},
                                          .call = [](int32_t h) { return watchdog_trigger(h); },
                                          .result = WATCHDOG_ERR_MISC,
                                          .error = EINTR,
                                          .calls = {trigger},
                                          .records = {},
                                          .still_registered = true},
                      handle_command_case{.label = "settimeout_eio",
                                          .faults = {emu::fail_nth(emu::op::write, 2, EIO)},
                                          .call = [](int32_t h) { return watchdog_settimeout(h, 30); },
                                          .result = WATCHDOG_ERR_MISC,
                                          .error = EIO,
                                          .calls = {calls::write(1, "timeout 30")},
                                          .records = {},
                                          .still_registered = true},
                      handle_command_case{.label = "failed_release_keeps_the_descriptor",
                                          .faults = {emu::fail_nth(emu::op::write, 2, EIO)},
                                          .call = [](int32_t h) { return watchdog_release(h); },
                                          .result = WATCHDOG_ERR_MISC,
                                          .error = EIO,
                                          .calls = {release},
                                          .records = {},
                                          .still_registered = true},
                      handle_command_case{.label = "short_trigger_is_success",
                                          .faults = {emu::short_writes(4, 2)},
                                          .call = [](int32_t h) { return watchdog_trigger(h); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {trigger},
                                          .records = {"tri"},
                                          .still_registered = true},
                      handle_command_case{.label = "zero_length_trigger_is_success",
                                          .faults = {emu::short_writes(7, 2)},
                                          .call = [](int32_t h) { return watchdog_trigger(h); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {trigger},
                                          .records = {},
                                          .still_registered = true},
                      handle_command_case{.label = "short_settimeout_is_success",
                                          .faults = {emu::short_writes(2, 2)},
                                          .call = [](int32_t h) { return watchdog_settimeout(h, 300); },
                                          .result = WATCHDOG_OK,
                                          .error = {},
                                          .calls = {calls::write(1, "timeout 300")},
                                          .records = {"timeout 3"},
                                          .still_registered = true}),
    label_of_case{});

using Registration = on_emulated_device;

// Follows one handle through a failed release, a trigger and a second release. The fault hits
// write 2 alone, so writes 3 and 4 go through.
TEST_F(Registration, SurvivesAFailedReleaseWhichCanBeRepeated) {
    const int32_t handle = register_client(with_faults({emu::fail_nth(emu::op::write, 2, EIO)}));
    auto &device = session();
    EXPECT_EQ(run(device, [=] { return watchdog_release(handle); }).result, WATCHDOG_ERR_MISC);
    const auto triggered = run(device, [=] { return watchdog_trigger(handle); });
    EXPECT_EQ(triggered.result, WATCHDOG_OK);
    EXPECT_EQ(triggered.calls, std::vector<std::string>{calls::write(1, "trigger")});
    const auto released = run(device, [=] { return watchdog_release(handle); });
    EXPECT_EQ(released.result, WATCHDOG_OK);
    // The close appears here and not with the first release, because it follows a successful write
    // only.
    EXPECT_EQ(released.calls, (std::vector<std::string>{calls::write(1, "release"), calls::close(1)}));
    // The failed release left no record, so "release" is listed once although it was attempted
    // twice.
    EXPECT_EQ(device.driver(1).records(), (std::vector<std::string>{"register client", "trigger", "release"}));
    EXPECT_TRUE(device.driver(1).client_closed());
}

// Each command must still go to the kernel and get EBADF from there; the library does not remember
// that the handle was released.
TEST_F(Registration, OnceReleasedItsHandleGivesBadfdThroughEbadf) {
    const int32_t handle = register_client();
    auto &device = session();
    ASSERT_EQ(run(device, [=] { return watchdog_release(handle); }).result, WATCHDOG_OK);
    // watchdog_get_fd merely subtracts one, so it still works on a released handle. The log names
    // a descriptor that is no longer a device connection by its number, hence "fd " and not the
    // calls:: helpers.
    const std::string closed = "fd " + std::to_string(watchdog_get_fd(handle));
    // The wait and poll entries list two calls because a failing fcntl does not end them: they go
    // on to the read.
    const struct {
        const char *label;
        int32_t (*call)(int32_t);
        std::vector<std::string> calls;
    } dead_handle_cases[] = {
        {"trigger", [](int32_t h) { return watchdog_trigger(h); }, {"write " + closed + " \"trigger\""}},
        {"settimeout", [](int32_t h) { return watchdog_settimeout(h, 5); }, {"write " + closed + " \"timeout 5\""}},
        {"release", [](int32_t h) { return watchdog_release(h); }, {"write " + closed + " \"release\""}},
        {"wait", [](int32_t h) { return watchdog_wait(h); }, {"fcntl " + closed + " F_GETFL", "read " + closed + " 1"}},
        {"poll", [](int32_t h) { return watchdog_poll(h); }, {"fcntl " + closed + " F_GETFL", "read " + closed + " 1"}},
    };
    // Relies on the closed number staying unused throughout the loop. If another file took it, the
    // commands would reach that file and not fail with EBADF.
    for (const auto &dead : dead_handle_cases) {
        SCOPED_TRACE(dead.label);
        const auto call = run(device, [&] { return dead.call(handle); });
        EXPECT_EQ(call.result, WATCHDOG_ERR_BADFD);
        EXPECT_EQ(call.error, EBADF);
        EXPECT_EQ(call.calls, dead.calls);
        EXPECT_EQ(call.allocations, 0u);
    }
}

// Any handle of 1 or more is used as it is: 2 is standard output.
TEST_F(Registration, Handle2WritesTheTriggerToStandardOutput) {
    // The session is needed for run and for the connection count at the end, although no client is
    // registered in it.
    auto &device = start_session();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Keeps a second descriptor for the real standard output, so that it can be put back after the
    // call.
    const int saved_stdout = dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    // From here until standard output is restored, anything the test prints would land in the pipe
    // and mix with the trigger, so no check is made in between.
    ASSERT_EQ(dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);
    const auto call = run(device, [] { return watchdog_trigger(2); });
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    // Restoring standard output removed one write end and this removes the other. With no writer
    // left, the read below returns 0 on an empty pipe; otherwise it would block if the trigger had
    // written nothing.
    close(pipe_ends[1]);
    char seen[16] = {};
    const ssize_t count = read(pipe_ends[0], seen, sizeof seen);
    close(pipe_ends[0]);
    EXPECT_EQ(call.result, WATCHDOG_OK);
    EXPECT_EQ(call.calls, std::vector<std::string>{"write fd 1 \"trigger\""});
    // A failed read gives -1, which would become a huge length when converted to size_t, so
    // anything not above 0 counts as an empty string.
    EXPECT_EQ(std::string(seen, count > 0 ? static_cast<std::size_t>(count) : 0), "trigger");
    // The trigger went to descriptor 2 - 1 = 1 without the device ever being opened.
    EXPECT_EQ(device.connections(), 0u);
}

}  // namespace
}  // namespace revozavoz::test
