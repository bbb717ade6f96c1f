// The revozavoz program as users run it.
#include "tool_runner.hpp"

#include "emulator/testing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace emu = revozavoz::emulator;
using cli_test::recording_driver;
using cli_test::run_tool;
using cli_test::run_tool_on_device;
using strings = std::vector<std::string>;

namespace {

// A search limited to position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// These runs go through run_tool(), without an emulated device. Numbers are tried just past their
// limits: 2147483648 is one above the largest N, -2147483649 one below the smallest CODE, and a
// NAME of 65 bytes one over its 64. Where a negative number is meant as the argument itself, "--"
// comes before it so that it is not taken for an option.
TEST(Tool, UsageErrorsExitWithTwoAndOneLineNamingTheProblem) {
    const struct {
        strings args;
        const char *message;  // the start of the one line on stderr
    } cases[] = {
        {{}, "revozavoz: A subcommand is required"},
        {{"reboot"}, "revozavoz: unknown subcommand \"reboot\"; the nearest is"},
        {{"init-stat", "3"}, "revozavoz: unknown subcommand \"init-stat\"; the nearest is \"init-start\""},
        {{"bogus"}, "revozavoz: unknown subcommand \"bogus\"; the nearest is \"run\""},
        {{"--bogus"}, "revozavoz: unknown option \"--bogus\""},
        {{"init-start"}, "revozavoz: init-start: N is required"},
        {{"init-start", "12x"}, "revozavoz: init-start: N must be a whole number from 0 to 2147483647, not \"12x\""},
        {{"init-start", "--", "-1"},
         "revozavoz: init-start: N must be a whole number from 0 to 2147483647, not \"-1\""},
        {{"init-start", "2147483648"}, "revozavoz: init-start: N must be a whole number"},
        {{"init-start", "1", "2"}, "revozavoz: init-start: "},
        {{"init-done", "now"}, "revozavoz: init-done: "},
        {{"announce", "x"}, "revozavoz: announce: TIMEOUT is required"},
        {{"announce", "x", " 5"}, "revozavoz: announce: TIMEOUT must be a whole number from 0 to 2147483647"},
        {{"announce", std::string(65, 'n'), "5"}, "revozavoz: announce: NAME must be at most 64 bytes, not 65"},
        {{"strerror", "--", "-2147483649"}, "revozavoz: strerror: CODE must be a whole number from -2147483648"},
        {{"strerror", "0x2"}, "revozavoz: strerror: CODE must be a whole number"},
        {{"check", "--force"}, "revozavoz: check: "},
        {{"run", "--", "true"}, "revozavoz: run: --name is required"},
        {{"run", "--name", "x"}, "revozavoz: run: PROGRAM is required"},
        {{"run", "--name", "x", "--timeout", "0", "--", "true"},
         "revozavoz: run: --timeout must be a whole number from 1"},
        {{"run", "--name", "x", "--timeout", "1.5", "--", "true"}, "revozavoz: run: --timeout must be a whole number"},
        {{"run", "--name", "x", "--timeout", "2147483648", "--", "true"}, "revozavoz: run: --timeout must be a whole"},
        {{"run", "--name", "x", "--stop-timeout", "-1", "--", "true"},
         "revozavoz: run: --stop-timeout must be a whole"},
        {{"run", "--name", "x", "--notify-access", "some", "--", "true"},
         "revozavoz: run: --notify-access must be main, exec or all, not \"some\""},
        {{"run", "--name", "x", "--watchdog-signal", "KILL", "--", "true"}, "revozavoz: run: --watchdog-signal must"},
        {{"run", "--name", "x", "--watchdog-signal", "BOGUS", "--", "true"}, "revozavoz: run: --watchdog-signal must"},
    };
    // Only the start of the line is compared, so a case can stop at the part it is about; some
    // check no more than the subcommand's name.
    for (const auto &c : cases) {
        const auto result = run_tool(c.args);
        // front() must not be called on an empty list, and the first case has no arguments.
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(result.status, 2) << shown << ": " << result.err;
        EXPECT_TRUE(starts_with(result.err, c.message)) << shown << ": " << result.err;
        // Counting line ends catches both a missing one and any further text, such as a usage
        // summary, after the message.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << shown << ": " << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
}

// The codes 0 and -1 to -5 have a message and a name. Codes outside them print one line only: a
// positive one such as 2147483647 reads as no error, and -6, the first past the known ones, as
// unknown. Both ends of the 32-bit range must be accepted as arguments.
TEST(Tool, StrerrorPrintsTheLibrarysMessageOfAnyCode) {
    // The message line first, as before; then the header's name, where it has one.
    const struct {
        const char *code;
        const char *output;
    } cases[] = {
        {"0", "No error.\nWATCHDOG_OK\n"},
        {"2147483647", "No error.\n"},
        {"-1", "Unable to open ZAZ watchdog device. Perhaps already registered.\nWATCHDOG_ERR_OPEN\n"},
        {"-2", "A file descriptor is invalid.\nWATCHDOG_ERR_BADFD\n"},
        {"-3", "The set timeout is not valid.\nWATCHDOG_ERR_TIMEOUT\n"},
        {"-4", "Miscellaneous error during operation on a file descriptor.\nWATCHDOG_ERR_MISC\n"},
        {"-5", "Name must be a C-String respecting the max length.\nWATCHDOG_ERR_NAME\n"},
        {"-6", "Unknown error.\n"},
        {"-2147483648", "Unknown error.\n"},
    };
    for (const auto &c : cases) {
        const auto result = run_tool({"strerror", "--", c.code});
        EXPECT_EQ(result.status, 0) << c.code << ": " << result.err;
        EXPECT_EQ(result.out, c.output) << c.code;
        EXPECT_EQ(result.err, "");
    }
    // A negative code must also work without "--", although it looks like an option.
    EXPECT_EQ(run_tool({"strerror", "-2"}).out, "A file descriptor is invalid.\nWATCHDOG_ERR_BADFD\n");
}

// The list of subcommands stands here twice, once for their own help and once for the top-level
// help; a new subcommand belongs in both.
TEST(Tool, EverySubcommandHasHelpAndVersion) {
    for (const char *sub : {"init-start", "init-done", "announce", "strerror", "check", "run"}) {
        const auto help = run_tool({sub, "--help"});
        EXPECT_EQ(help.status, 0) << sub;
        EXPECT_NE(help.out.find(std::string("revozavoz ") + sub), std::string::npos) << sub << ": " << help.out;
        const auto version = run_tool({sub, "--version"});
        EXPECT_EQ(version.status, 0) << sub;
        // The version is joined on by the compiler, so REVOZAVOZ_VERSION has to be a string
        // literal.
        EXPECT_EQ(version.out, "revozavoz " REVOZAVOZ_VERSION "\n") << sub;
    }
    EXPECT_EQ(run_tool({"--version"}).out, "revozavoz " REVOZAVOZ_VERSION "\n");
    const auto init_help = run_tool({"init-start", "--help"}).out;
    EXPECT_NE(init_help.find("start-up number"), std::string::npos) << init_help;
    EXPECT_NE(init_help.find("revozavoz-sim takes it as a deadline"), std::string::npos) << init_help;
    const auto help = run_tool({"--help"});
    for (const char *sub : {"init-start", "init-done", "announce", "strerror", "check", "run"})
        EXPECT_NE(help.out.find(sub), std::string::npos) << sub;
}

TEST(Tool, WithoutADeviceNodeOperationsFailWithTheReason) {
    // errno is read only after access() has failed. Any reason but ENOENT leaves open whether a
    // node exists, so the test is skipped then too; otherwise the tool might reach a real device.
    if (access("/dev/watchdog", F_OK) == 0 || errno != ENOENT) GTEST_SKIP() << "this machine has a /dev/watchdog";
    const auto checked = run_tool({"check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.err, "revozavoz: check: /dev/watchdog is missing\n");
    // check words the reason itself, while init-done prints the library's message, the same as for
    // code -2, with the cause in parentheses.
    const auto done = run_tool({"init-done"});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err,
              "revozavoz: init-done: A file descriptor is invalid. (no usable device node at /dev/watchdog)\n");
}

// Each test gets a fresh fixture and so a fresh driver. Tests that loop over cases make a driver
// for each case instead, because records, opens_asked and the write count add up over runs.
class ToolOnDevice : public ::testing::Test {
protected:
    void SetUp() override { REVOZAVOZ_REQUIRE_EMULATOR(); }
    recording_driver driver;
};

// announce sends two commands, one for the name and one for the timeout: "announce backup 30"
// gives "start backup" and "timeout 30". A TIMEOUT of 0 leaves out the second. The name goes
// through unchanged, spaces and percent sign included, up to the full 64 bytes.
TEST_F(ToolOnDevice, OneShotSubcommandsSendTheirCommandsAndCloseAgain) {
    const struct {
        strings args;
        strings commands;
    } cases[] = {
        {{"init-start", "7"}, {"init-start 7"}},
        {{"init-start", "2147483647"}, {"init-start 2147483647"}},
        {{"init-done"}, {"init-done"}},
        {{"announce", "backup", "30"}, {"start backup", "timeout 30"}},
        {{"announce", "name with 100% spaces", "0"}, {"start name with 100% spaces"}},
        {{"announce", std::string(64, 'n'), "1"}, {"start " + std::string(64, 'n'), "timeout 1"}},
    };
    for (const auto &c : cases) {
        recording_driver device;
        const auto result = run_tool_on_device(c.args, device);
        EXPECT_EQ(result.status, 0) << c.args.front() << ": " << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(device.records[1], c.commands) << c.args.front();
        // The lookup above creates a missing entry, so this shows only that there was no second
        // connection; that there was a first one follows from the commands and from
        // client_closed().
        EXPECT_EQ(device.records.size(), 1u);
        EXPECT_TRUE(device.client_closed(1));
    }
}

// The cases fail at three successive points: the node is unusable, the open is refused, or the
// write fails. The library's message depends on the errno as well as the point: a write failing
// with EBADF is reported as an invalid descriptor, one failing with EIO as a miscellaneous error.
// The cause follows in parentheses.
TEST_F(ToolOnDevice, FailedOperationsPrintTheLibrarysMessageAndTheCause) {
    const struct {
        strings args;
        emu::node_kind kind;
        int refuse_open;
        int write_error;
        const char *line;
    } cases[] = {
        {{"init-done"},
         emu::node_kind::missing,
         0,
         0,
         "revozavoz: init-done: A file descriptor is invalid. (no usable device node at /dev/watchdog)"},
        {{"init-start", "1"},
         emu::node_kind::regular_file,
         0,
         0,
         "revozavoz: init-start: A file descriptor is invalid. (no usable device node at /dev/watchdog)"},
        {{"announce", "a", "5"},
         emu::node_kind::char_device,
         EBUSY,
         0,
         "revozavoz: announce: Unable to open ZAZ watchdog device. Perhaps already registered. "
         "(cannot open /dev/watchdog: Device or resource busy)"},
        {{"init-done"},
         emu::node_kind::char_device,
         0,
         EIO,
         "revozavoz: init-done: Miscellaneous error during operation on a file descriptor. (Input/output error)"},
        {{"init-start", "0"},
         emu::node_kind::char_device,
         0,
         EBADF,
         "revozavoz: init-start: A file descriptor is invalid. (Bad file descriptor)"},
    };
    for (const auto &c : cases) {
        recording_driver device;
        device.status.kind = c.kind;
        device.refuse_open = c.refuse_open;
        // Writes are counted from 1, so this hits the subcommand's first command. For the other
        // cases failing_write stays 0 and the failure comes from the node or the open.
        if (c.write_error != 0) {
            device.failing_write = 1;
            device.write_error = c.write_error;
        }
        const auto result = run_tool_on_device(c.args, device);
        EXPECT_EQ(result.status, 1) << c.line;
        EXPECT_EQ(result.err, std::string(c.line) + "\n");
        EXPECT_EQ(result.out, "");
    }
}

// check has to judge the node by its type and number before it opens it. A wrong type or major 10
// must be reported with no open asked for, since opening the kernel's standard watchdog starts its
// countdown. A refused open is the one failure here that shows up after an attempt.
TEST_F(ToolOnDevice, CheckTellsWhyTheNodeIsUnusableAndNeverOpensMajorTen) {
    const struct {
        emu::node_kind kind;
        unsigned major;
        int refuse_open;
        int status;
        const char *line;
        bool opened;
    } cases[] = {
        {emu::node_kind::missing, 240, 0, 1, "revozavoz: check: /dev/watchdog is missing\n", false},
        {emu::node_kind::regular_file, 240, 0, 1,
         "revozavoz: check: /dev/watchdog is not a character device but a regular file\n", false},
        {emu::node_kind::directory, 240, 0, 1,
         "revozavoz: check: /dev/watchdog is not a character device but a directory\n", false},
        {emu::node_kind::block_device, 240, 0, 1,
         "revozavoz: check: /dev/watchdog is not a character device but a block device\n", false},
        {emu::node_kind::fifo, 240, 0, 1, "revozavoz: check: /dev/watchdog is not a character device but a FIFO\n",
         false},
        {emu::node_kind::char_device, 10, 0, 1,
         "revozavoz: check: /dev/watchdog is character device 10:130, the kernel's standard watchdog, not this "
         "driver; it was not opened\n",
         false},
        {emu::node_kind::char_device, 240, EACCES, 1,
         "revozavoz: check: /dev/watchdog cannot be opened: Permission denied\n", true},
        {emu::node_kind::char_device, 240, 0, 0, "", true},
        {emu::node_kind::symlink_to_char_device, 0, 0, 0, "", true},
    };
    for (const auto &c : cases) {
        recording_driver device;
        device.status.kind = c.kind;
        device.status.major = c.major;
        // 10:130 is the pair that the expected message names. The other cases use minor 0, which
        // the success line below relies on when it ends in ":0".
        device.status.minor = c.major == 10 ? 130 : 0;
        device.refuse_open = c.refuse_open;
        const auto result = run_tool_on_device({"check"}, device);
        EXPECT_EQ(result.status, c.status) << c.line;
        EXPECT_EQ(result.err, c.line);
        // Compared as a yes or no: how often the tool opens the node is left free.
        EXPECT_EQ(device.opens_asked > 0, c.opened) << c.line;
        if (c.status == 0) {
            EXPECT_EQ(result.out, "/dev/watchdog is usable: character device " + std::to_string(c.major) + ":0\n");
            // An empty list would also come from a connection that was never made, as the lookup
            // creates it; client_closed() on the next line rules that out.
            EXPECT_EQ(device.records[1], strings{}) << "check wrote a command";
            EXPECT_TRUE(device.client_closed(1));
        }
    }
}

// run, with the sd_notify-speaking test daemon.
class ToolRun : public ToolOnDevice {
protected:
    static strings run_args(strings bridge, const strings &steps) {
        return cli_test::notifier_run_args(std::move(bridge), steps);
    }
    // mkdtemp() writes the chosen name over the X's, so the pattern must be a writable array. Call
    // this at most once in a test: dir_ holds one directory, and TearDown() removes only that.
    std::filesystem::path scratch() {
        char pattern[] = "/tmp/revozavoz-cli-test.XXXXXX";
        dir_ = mkdtemp(pattern);
        return dir_;
    }
    void TearDown() override {
        // dir_ stays empty in tests that never call scratch(), and there is nothing to remove
        // then.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

// Follows one daemon through a whole run. The 7 seconds of --timeout reach it as 7000000
// microseconds. Its first message gives one trigger; 2500000 microseconds is rounded up to
// "timeout 3", followed by the trigger from the same message; WATCHDOG_USEC=0 sends the device
// nothing. Exit status 3 still counts as a clean exit: it is passed on, and "release" is sent.
TEST_F(ToolRun, TranslatesNotificationsAndReleasesAfterACleanExit) {
    const auto result =
        run_tool_on_device(run_args({"--name", "svc", "--timeout", "7", "--verbose"},
                                    {"expect-env", "WATCHDOG_USEC", "7000000", "expect-env", "WATCHDOG_PID", "$pid",  //
                                     "send", "READY=1\nSTATUS=up\nWATCHDOG=1",                                        //
                                     "send", "WATCHDOG_USEC=2500000\nWATCHDOG=1",                                     //
                                     "send", "WATCHDOG_USEC=0", "exit", "3"}),
                           driver);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "timeout 7", "trigger", "timeout 3", "trigger", "release"}));
    EXPECT_TRUE(driver.client_closed(1));
    // READY=1, STATUS= and the switched-off watchdog leave no trace among the device commands, so
    // they are looked for in the --verbose output.
    EXPECT_NE(result.err.find("revozavoz: run: svc: ready\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("status: up\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("svc: WATCHDOG_USEC=0: watchdog off"), std::string::npos) << result.err;
}

// The last argument is the interval the daemon insists on: 9 seconds, given as 9000000
// microseconds. Its three heartbeats must give three triggers and its READY=1 none. Because the
// bridge passes the exit status on, a status of 2, 3 or 4 tells which of the daemon's own checks
// failed.
TEST_F(ToolRun, LibsystemdsOwnClientIsUnderstood) {
    if (std::string(SYSTEMD_DAEMON).empty()) GTEST_SKIP() << "libsystemd is not installed for this target";
    const auto result = run_tool_on_device(
        {"run", "--type=simple", "--name", "sysd", "--timeout", "9", "-v", "--", SYSTEMD_DAEMON, "9000000"}, driver);
    EXPECT_EQ(result.status, 0) << "2: watchdog not enabled, 3: wrong interval, 4: cannot send; " << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register sysd", "timeout 9", "trigger", "trigger", "trigger", "release"}));
    EXPECT_NE(result.err.find("sysd: ready"), std::string::npos) << result.err;
}

// With no --timeout there is no interval to hand on, and no "timeout" command goes to the device
// either. A WATCHDOG=1 that the daemon sends all the same still becomes a trigger.
TEST_F(ToolRun, WithoutATimeoutTheProgramGetsNoWatchdogVariables) {
    const auto result = run_tool_on_device(
        run_args({"--name", "svc"},
                 {"expect-env", "WATCHDOG_USEC", "-", "expect-env", "WATCHDOG_PID", "-", "send", "WATCHDOG=1"}),
        driver);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger", "release"}));
}

// The missing "release" is the point: the connection is closed with the registration still
// standing, which sets a crash apart from a clean exit. Even so, the bridge itself must end
// normally enough to report the signal in its status.
TEST_F(ToolRun, CrashClosesWithoutReleaseAndExitsWith128PlusTheSignal) {
    const auto result = run_tool_on_device(
        run_args({"--name", "svc"}, {"send", "WATCHDOG=1", "raise", std::to_string(SIGUSR1)}), driver);
    EXPECT_EQ(result.status, 128 + SIGUSR1) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger"}));
    EXPECT_TRUE(driver.client_closed(1));
}

// The status has the same form as after a crash, 128 + 15 = 143, yet "release" is sent. What
// decides is whether the stop was asked for, not that the program died from a signal.
TEST_F(ToolRun, ForwardedTermIsARequestedStopAndReleases) {
    const auto result = run_tool_on_device(run_args({"--name", "svc"}, {"stop-parent"}), driver);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "release"}));
}

// The sender's own parent has already ended, so its parent pid no longer leads back to the daemon.
// The bridge must still count it as part of the program's tree, and the trigger shows that it did.
TEST_F(ToolRun, AnOrphanedGrandchildStillCounts) {
    const auto result =
        run_tool_on_device(run_args({"--name", "svc"}, {"orphan-send", "WATCHDOG=1", "exit", "0"}), driver);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger", "release"}));
}

// If the bridge kept the descriptor, the daemon would wait until the runner gave up and killed the
// tool, so the clean status covers the closing as well. The FDSTORE=1 line must not keep the
// WATCHDOG=1 beside it from counting.
TEST_F(ToolRun, DescriptorsPassedWithANotificationAreClosed) {
    // The daemon goes on only once the bridge has closed the pipe end it got.
    const auto result =
        run_tool_on_device(run_args({"--name", "svc"}, {"send-fd", "FDSTORE=1\nWATCHDOG=1", "exit", "0"}), driver);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger", "release"}));
}

// The test process plays the outsider. The daemon publishes the path of its notification socket in
// a file; the callback, which runs in the test process between polls, reads that path and sends a
// heartbeat of its own. The bridge must drop it, so no "trigger" may appear, and must name the
// sender on standard error.
TEST_F(ToolRun, NotificationsFromOutsideTheProgramsTreeAreIgnored) {
    const auto dir = scratch();
    const auto published = dir / "socket";
    bool sent = false;
    const auto result =
        run_tool_on_device(run_args({"--name", "svc"}, {"publish", published.string(), "exit", "0"}), driver, [&] {
            // The callback runs about every 20 ms while the tool is idle: it waits for the file to
            // appear and then acts only once.
            if (sent || !std::filesystem::exists(published)) return;
            std::ifstream in(published);
            std::string path;
            std::getline(in, path);
            // The file may exist before its line has been written; the next call tries again.
            if (path.empty()) return;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.copy(address.sun_path, sizeof address.sun_path - 1);
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const char text[] = "WATCHDOG=1";
            // The size less one keeps the literal's terminating NUL out of the datagram.
            sendto(fd, text, sizeof text - 1, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
            close(fd);
            sent = true;
            // Created last, so that whoever waits for this file cannot get ahead of the
            // notification.
            std::ofstream(published.string() + ".go");
        });
    // If nothing had been sent there would be no trigger either, and the check of the commands
    // below would pass without proving anything.
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "release"}));
    // In the tree's own pid namespace a sender outside it has no pid (0).
    const bool named =
        result.err.find("ignored a notification from process " + std::to_string(getpid())) != std::string::npos ||
        result.err.find("ignored a notification from process 0 ") != std::string::npos;
    EXPECT_TRUE(named) << result.err;
}

// Registration comes before the program is started, so a failed exec has to take it back:
// "register" is followed by "release", and the device is not left waiting for a daemon that never
// ran. 127 is the status a shell gives for a command it cannot find.
TEST_F(ToolRun, ProgramThatCannotRunLeavesNoRegistration) {
    const auto result =
        run_tool_on_device({"run", "--type=simple", "--name", "svc", "--", "/nonexistent/daemon"}, driver);
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.err, "revozavoz: run: cannot run /nonexistent/daemon: No such file or directory\n");
    EXPECT_EQ(driver.records[1], (strings{"register svc", "release"}));
}

// exec's own errno comes back, not just "it failed": 126, as env(1) says it.
TEST_F(ToolRun, ProgramThatIsNotExecutableExitsWith126AndTheReason) {
    const auto program = scratch() / "not-executable";
    std::ofstream(program) << "#!/bin/sh\n";
    // With no execute bit set at all, exec fails with EACCES even for root, so the result does not
    // depend on who runs the tests.
    std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto result = run_tool_on_device({"run", "--type=simple", "--name", "svc", "--", program.string()}, driver);
    EXPECT_EQ(result.status, 126);
    EXPECT_EQ(result.err, "revozavoz: run: cannot run " + program.string() + ": Permission denied\n");
    EXPECT_EQ(driver.records[1], (strings{"register svc", "release"}));
}

// The daemon's one step would create the file "ran", so its absence proves that the program was
// not started. The status is 1, as for other failed device operations, and not the 126 or 127 of a
// program that cannot be run.
TEST_F(ToolRun, FailedRegistrationRunsNothing) {
    const auto dir = scratch();
    driver.status.kind = emu::node_kind::missing;
    const auto result = run_tool_on_device(run_args({"--name", "svc"}, {"touch", (dir / "ran").string()}), driver);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "revozavoz: run: A file descriptor is invalid. (no usable device node at /dev/watchdog)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

}  // namespace
