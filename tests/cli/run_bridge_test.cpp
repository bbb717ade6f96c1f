// revozavoz run as a service manager's stand-in: signals, the process tree,
// whose notifications count, and the manager above it.
#include "common/process_tree.hpp"
#include "tool_runner.hpp"
#include "tree_pids.hpp"

#include "emulator/testing.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using cli_test::device_run;
using cli_test::recording_driver;
using cli_test::run_tool_on_device;
using cli_test::scoped_environment;
using strings = std::vector<std::string>;
namespace fs = std::filesystem;
using cli_test::contains;
using cli_test::read_file;

// Every run gets a scratch directory as TMPDIR, readable by all (a daemon that
// drops privileges must reach the socket below it); after each run it must
// be empty again, whatever ended the bridge.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        REVOZAVOZ_REQUIRE_EMULATOR();
        char pattern[] = "/tmp/revozavoz-bridge-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        chmod(pattern, 0755);
        fs::create_directory(sockets());
        chmod(sockets().c_str(), 01777);
        environment_ = std::make_unique<scoped_environment>(
            std::map<std::string, const char *>{{"TMPDIR", sockets().c_str()}, {"NOTIFY_SOCKET", nullptr}});
    }
    void TearDown() override {
        environment_.reset();
        if (scratch_.empty()) return;
        EXPECT_TRUE(fs::is_empty(sockets())) << "the bridge left its socket directory behind";
        fs::remove_all(scratch_);
    }
    fs::path sockets() const { return scratch_ / "tmp"; }
    static strings run_args(strings bridge, const strings &steps) {
        return cli_test::notifier_run_args(std::move(bridge), steps);
    }
    static strings shell(strings bridge, const std::string &script) {
        bridge.insert(bridge.begin(), {"run", "--type=simple"});
        bridge.insert(bridge.end(), {"--", "sh", "-c", "send() { " SD_NOTIFIER " send \"$1\"; }; " + script});
        return bridge;
    }
    recording_driver driver;
    fs::path scratch_;
    std::unique_ptr<scoped_environment> environment_;
};

// Where a signal is sent while the program counts what reaches it: to the
// bridge alone, to its process group, or to every process of the service one
// by one (the bridge first, as a service manager does, or last).
enum class target { bridge, bridge_group, every_process, every_process_bridge_last };

const char *describe(target to) {
    switch (to) {
    case target::bridge: return " to the bridge";
    case target::bridge_group: return " to the bridge's process group";
    case target::every_process: return " to every process, the bridge first";
    case target::every_process_bridge_last: return " to every process, the bridge last";
    }
    return "";
}

TEST_F(Bridge, EachForwardedSignalReachesTheProgramExactlyOnce) {
    // A daemon may also fork a main process into a session of its own.
    const struct {
        int signal_number;
        target to;
        bool own_session = false;
    } cases[] = {
        {SIGTERM, target::bridge},
        {SIGTERM, target::bridge_group},
        {SIGTERM, target::bridge_group, true},
        {SIGTERM, target::every_process},
        {SIGTERM, target::every_process, true},
        {SIGTERM, target::every_process_bridge_last},
        {SIGINT, target::bridge_group},
        {SIGHUP, target::bridge},
        {SIGHUP, target::every_process},
        {SIGQUIT, target::bridge},
        {SIGUSR1, target::bridge},
        {SIGUSR2, target::every_process_bridge_last},
        {SIGWINCH, target::bridge_group},
    };
    const char *names[NSIG] = {};
    names[SIGTERM] = "TERM", names[SIGINT] = "INT", names[SIGHUP] = "HUP", names[SIGQUIT] = "QUIT";
    names[SIGUSR1] = "USR1", names[SIGUSR2] = "USR2", names[SIGWINCH] = "WINCH";
    for (const auto &c : cases) {
        const std::string where = std::string(names[c.signal_number]) + describe(c.to) +
                                  (c.own_session ? ", main process in a session of its own" : "");
        recording_driver device;
        const fs::path pids = scratch_ / "pids";
        fs::remove(pids);
        fs::remove(scratch_ / "pids.count");
        int step = 0;
        device_run run;
        run.own_process_group = true;
        run.between = [&](pid_t tool) {
            if (step == 0 && fs::exists(pids)) {
                std::vector<pid_t> rest;
                for (const auto &process :
                     revozavoz::tools::descendants_of(tool, revozavoz::tools::own_zombies::included))
                    rest.push_back(process.pid);
                switch (c.to) {
                case target::bridge: kill(tool, c.signal_number); break;
                case target::bridge_group: kill(-tool, c.signal_number); break;
                case target::every_process:
                    kill(tool, c.signal_number);
                    for (const pid_t pid : rest) kill(pid, c.signal_number);
                    break;
                case target::every_process_bridge_last:
                    for (const pid_t pid : rest) kill(pid, c.signal_number);
                    kill(tool, c.signal_number);
                    break;
                }
                step = 1;
            } else if (step == 1 && c.signal_number != SIGTERM) {
                kill(tool, SIGTERM);  // ends the run
                step = 2;
            }
        };
        const auto result = run_tool_on_device(
            run_args({"--name", "svc"}, c.own_session ? strings{"new-session", "count-signals", pids.string()}
                                                      : strings{"count-signals", pids.string()}),
            device, run);
        EXPECT_EQ(result.status, 0) << where << ": " << result.err;
        const std::string counts = read_file(scratch_ / "pids.count");
        EXPECT_TRUE(contains(counts, std::string(names[c.signal_number]) + "=1")) << where << ": " << counts;
        EXPECT_TRUE(contains(counts, "TERM=1")) << where << ": " << counts;
        EXPECT_EQ(device.records[1], (strings{"register svc", "release"})) << where << ": " << result.err;
    }
}

TEST_F(Bridge, OtherSignalsNeitherEndTheBridgeNorReachTheProgram) {
    // Each would end a process by default: the bridge takes it, says so, and
    // goes on until the program's own end.
    for (const int signal_number : {SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGRTMIN, SIGRTMAX}) {
        recording_driver device;
        const fs::path started = scratch_ / "started", signalled = scratch_ / "signalled";
        fs::remove(started);
        fs::remove(signalled);
        bool sent = false;
        device_run run;
        run.between = [&](pid_t tool) {
            if (sent || !fs::exists(started)) return;
            kill(tool, signal_number);
            sent = true;
            std::ofstream(signalled).close();
        };
        // The program goes on only once the signal was sent, however slowly the test got to it. It looks
        // no more often than every 100 ms: between() runs when the program has been quiet for a while.
        const auto result = run_tool_on_device(
            shell({"--name", "svc"}, "touch " + started.string() + "; while [ ! -e " + signalled.string() +
                                         " ]; do sleep 0.1; done; sleep 0.3; send WATCHDOG=1; exit 0"),
            device, run);
        EXPECT_TRUE(sent);
        EXPECT_EQ(result.status, 0) << strsignal(signal_number) << ": " << result.err;
        EXPECT_EQ(device.records[1], (strings{"register svc", "trigger", "release"})) << strsignal(signal_number);
        if (signal_number != SIGPIPE) {
            EXPECT_TRUE(contains(result.err, "svc: ignored SIG")) << strsignal(signal_number) << ": " << result.err;
        }
    }
}

TEST_F(Bridge, AClosedStandardErrorDoesNotKillIt) {
    device_run run;
    run.broken_stderr = true;
    // Every notification below is logged, onto a pipe no one reads.
    const auto result = run_tool_on_device(
        run_args({"--name", "svc", "--verbose"},
                 {"send", "READY=1\nSTATUS=up", "send", "WATCHDOG_USEC=x", "send", "WATCHDOG=1", "exit", "0"}),
        driver, run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger", "release"}));
}

TEST_F(Bridge, DeathByASignalThatNoStopSentIsAFailure) {
    // SIGTERM and the like are clean only as the stop's own (passed on, or
    // sent to every process); one the daemon raises itself is a failure.
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGSEGV, SIGABRT, SIGKILL, SIGUSR1}) {
        recording_driver device;
        const auto result =
            run_tool_on_device(run_args({"--name", "svc"}, {"raise", std::to_string(signal_number)}), device);
        EXPECT_EQ(result.status, 128 + signal_number) << strsignal(signal_number) << ": " << result.err;
        EXPECT_EQ(device.records[1], strings{"register svc"}) << strsignal(signal_number);
        EXPECT_TRUE(device.client_closed(1));
    }
}

TEST_F(Bridge, TheWatchdogIsOffWhileWhatIsLeftOfTheTreeIsStopped) {
    // The leftover says goodbye on SIGTERM: its heartbeat comes after the
    // release, which the clean exit of the main process began. The grace is
    // the longest there is: its deadline must not wrap into the past.
    const auto result = run_tool_on_device(
        shell({"--name", "svc", "--stop-timeout", "2147483647"},
              "sh -c 'trap \"" SD_NOTIFIER " send WATCHDOG=1; exit 0\" TERM; while :; do sleep 0.05; done' & exit 0"),
        driver);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "release"})) << result.err;
    EXPECT_TRUE(contains(result.err, " remaining process(es) of sh with SIGTERM, SIGKILL after 2147483647 s"))
        << result.err;
}

TEST_F(Bridge, ALeftoverThatIgnoresSigtermIsKilledAfterTheStopTimeout) {
    const fs::path published = scratch_ / "leftover", go = scratch_ / "leftover.go";
    // The leftover's pid is its pid in the tree's namespace: it is found
    // outside before the main process may end.
    pid_t leftover = 0;
    device_run run;
    run.between = [&](pid_t tool) {
        if (leftover > 0 || read_file(published).empty()) return;
        leftover = revozavoz::test::host_pid_in_tree(tool, std::stoi(read_file(published)));
        if (leftover > 0) std::ofstream(go).close();
    };
    const auto result = run_tool_on_device(
        shell({"--name", "svc", "--stop-timeout", "1"}, "sh -c 'trap \"\" TERM; echo $$ > " + published.string() +
                                                            "; while :; do sleep 0.05; done' & "
                                                            "while [ ! -e " +
                                                            go.string() + " ]; do sleep 0.2; done; exit 0"),
        driver, run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "release"}));
    EXPECT_TRUE(contains(result.err, " process(es) left after the stop timeout")) << result.err;
    ASSERT_GT(leftover, 0);
    EXPECT_NE(kill(leftover, 0), 0) << "process " << leftover << " outlived the bridge: " << result.err
                                    << read_file("/proc/" + std::to_string(leftover) + "/status").substr(0, 200);
}

TEST_F(Bridge, TheMainProcessNamedByMainpidIsFollowed) {
    // The launcher names its background daemon and exits; the daemon is then
    // waited for, signalled, and not stopped as a leftover.
    const fs::path pids = scratch_ / "pids";
    bool sent = false;
    device_run run;
    run.between = [&](pid_t tool) {
        if (sent || !fs::exists(pids)) return;
        // The launcher must have gone first, or nothing shows that it was not the end.
        // Pids in the tree's namespace: the daemon's parent is read outside.
        const pid_t daemon = revozavoz::test::host_pid_in_tree(tool, std::stoi(read_file(pids)));
        const std::vector<pid_t> parent = revozavoz::test::status_numbers(daemon, "PPid:");
        if (daemon <= 0 || parent.empty() || parent.front() != tool) return;  // not yet reparented
        EXPECT_EQ(kill(daemon, 0), 0);
        kill(tool, SIGTERM);
        sent = true;
    };
    const auto result = run_tool_on_device(shell({"--name", "svc", "--notify-access", "main"},
                                                 "(sleep 0.2; exec " SD_NOTIFIER " send WATCHDOG=1 count-signals " +
                                                     pids.string() + ") & " SD_NOTIFIER " send MAINPID=$!; exit 0"),
                                           driver, run);
    // The MAINPID= came from a child of the launcher, which --notify-access=main refuses.
    EXPECT_TRUE(contains(result.err, "ignored a notification from process")) << result.err;
    EXPECT_FALSE(sent);

    recording_driver device;
    const auto followed =
        run_tool_on_device(shell({"--name", "svc"}, "(sleep 0.2; exec " SD_NOTIFIER " send WATCHDOG=1 count-signals " +
                                                        pids.string() + ") & " SD_NOTIFIER " send MAINPID=$!; exit 0"),
                           device, run);
    EXPECT_TRUE(sent);
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(device.records[1], (strings{"register svc", "trigger", "release"})) << followed.err;
    EXPECT_TRUE(contains(read_file(scratch_ / "pids.count"), "TERM=1"));
    EXPECT_TRUE(contains(followed.err, "svc: main process is now ")) << followed.err;
    EXPECT_FALSE(contains(followed.err, "remaining process")) << followed.err;
}

TEST_F(Bridge, MainpidOutsideTheTreeIsRefused) {
    const auto result = run_tool_on_device(
        run_args({"--name", "svc"}, {"send", "MAINPID=1", "send", "MAINPID=" + std::to_string(getpid()), "send",
                                     "WATCHDOG=1", "exit", "0"}),
        driver);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger", "release"}));
    EXPECT_TRUE(contains(result.err, "svc: ignored MAINPID=1: not a process of")) << result.err;
    EXPECT_TRUE(contains(result.err, "svc: ignored MAINPID=" + std::to_string(getpid()))) << result.err;
}

TEST_F(Bridge, NotifyAccessDecidesWhoseHeartbeatsCount) {
    // Three heartbeats: from the child PROGRAM named its main process, from
    // PROGRAM itself after that, and from another child of PROGRAM.
    const struct {
        const char *access;
        unsigned triggers;
    } cases[] = {{"main", 1}, {"exec", 2}, {"all", 3}};
    for (const auto &c : cases) {
        recording_driver device;
        const fs::path go = scratch_ / (std::string("go-") + c.access);
        const auto result =
            run_tool_on_device({"run", "--type=simple", "--name", "svc", "--notify-access", c.access, "--", "sh", "-c",
                                // sh execs into the notifier, so PROGRAM itself sends MAINPID= and
                                // its own heartbeat; its children send the others.
                                "(while [ ! -e " + go.string() +
                                    " ]; do sleep 0.01; done; " SD_NOTIFIER " send WATCHDOG=1) & "
                                    "exec " SD_NOTIFIER " main-child 1 send WATCHDOG=1 touch " +
                                    go.string() + " exit 0"},
                               device);
        strings expected{"register svc"};
        expected.insert(expected.end(), c.triggers, "trigger");
        expected.push_back("release");
        EXPECT_EQ(result.status, 0) << c.access << ": " << result.err;
        EXPECT_EQ(device.records[1], expected) << c.access << ": " << result.err;
    }
}

TEST_F(Bridge, ADaemonThatDropsPrivilegesStillReachesTheSocket) {
    // As nobody, systemd-notify cannot speak for its parent: its own
    // credentials must be taken before its barrier lets it exit.
    if (access("/usr/bin/systemd-notify", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs systemd-notify and setpriv";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    const std::string loop =
        "for i in 1 2 3 4 5 6 7 8 9 10; do setpriv --reuid=65534 --regid=65534 --clear-groups "
        "systemd-notify WATCHDOG=1 || exit 9; done";
    const auto result = run_tool_on_device({"run", "--type=simple", "--name", "svc", "--", "sh", "-c", loop}, driver);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc", "trigger", "trigger", "trigger", "trigger", "trigger",
                                          "trigger", "trigger", "trigger", "trigger", "trigger", "release"}))
        << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(Bridge, TheSocketIsOpenToAllButItsDirectoryOnlyToTheBridge) {
    const fs::path published = scratch_ / "socket";
    const auto result = run_tool_on_device(shell({"--name", "svc"}, "echo \"$NOTIFY_SOCKET\" > " + published.string() +
                                                                        "; stat -c '%a %u' \"$NOTIFY_SOCKET\" "
                                                                        "\"$(dirname \"$NOTIFY_SOCKET\")\" >> " +
                                                                        published.string()),
                                           driver);
    EXPECT_EQ(result.status, 0) << result.err;
    std::istringstream lines(read_file(published));
    std::string path, socket_mode, directory_mode;
    std::getline(lines, path);
    std::getline(lines, socket_mode);
    std::getline(lines, directory_mode);
    EXPECT_EQ(fs::path(path).parent_path().parent_path(), sockets());
    EXPECT_EQ(socket_mode, "666 " + std::to_string(geteuid()));
    EXPECT_EQ(directory_mode, "755 " + std::to_string(geteuid()));
}

TEST_F(Bridge, StateChangesGoUpToTheManagerAbove) {
    const fs::path outer = scratch_ / "manager";
    const int manager = cli_test::bound_datagram_socket(outer);
    ASSERT_GE(manager, 0);
    const int on = 1;
    setsockopt(manager, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    strings told;
    std::vector<pid_t> senders;
    pid_t bridge = 0;
    const auto take = [&] {
        for (;;) {
            std::array<char, 4096> data{};
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
            iovec vector{data.data(), data.size()};
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t length = recvmsg(manager, &message, 0);
            if (length < 0) return;
            told.emplace_back(data.data(), static_cast<std::size_t>(length));
            ucred credentials{};
            if (cmsghdr *header = CMSG_FIRSTHDR(&message))
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            senders.push_back(credentials.pid);
        }
    };
    device_run run;
    run.between = [&](pid_t tool) {
        bridge = tool;
        take();
    };
    {
        scoped_environment under_a_manager(std::map<std::string, const char *>{{"NOTIFY_SOCKET", outer.c_str()}});
        const auto result = run_tool_on_device(
            run_args({"--name", "svc"}, {"expect-env", "NOTIFY_SOCKET", outer.string(), "exit", "99"}), driver);
        EXPECT_EQ(result.status, 99) << "PROGRAM got the outer socket; " << result.err;
        recording_driver device;
        const auto passed = run_tool_on_device(
            run_args({"--name", "svc"}, {"sleep", "100", "send", "READY=1\r\nSTATUS=up\r\nWATCHDOG=1\r\nMAINPID=1",
                                         "send", "RELOADING=1\nMONOTONIC_USEC=5", "send", "STATUS=serving 3", "send",
                                         "STOPPING=1", "send", "EXTEND_TIMEOUT_USEC=9", "exit", "0"}),
            device, run);
        EXPECT_EQ(passed.status, 0) << passed.err;
        EXPECT_EQ(device.records[1], (strings{"register svc", "trigger", "release"}));
    }
    take();
    close(manager);
    EXPECT_EQ(told, (strings{"READY=1\nSTATUS=up", "RELOADING=1\nMONOTONIC_USEC=5", "STATUS=serving 3", "STOPPING=1",
                             "EXTEND_TIMEOUT_USEC=9"}));
    for (const pid_t sender : senders) EXPECT_EQ(sender, bridge) << "the bridge speaks for itself";
}

TEST_F(Bridge, TimesAreComputedIn64Bits) {
    // 2147 s is the last whole second whose microseconds fit 32 bits.
    const struct {
        const char *timeout;
        const char *usec;
    } cases[] = {{"2147", "2147000000"}, {"2148", "2148000000"}, {"2147483647", "2147483647000000"}};
    for (const auto &c : cases) {
        recording_driver device;
        const auto result = run_tool_on_device(
            run_args({"--name", "svc", "--timeout", c.timeout, "--stop-timeout", "2147483647"},
                     {"expect-env", "WATCHDOG_USEC", c.usec, "send", "WATCHDOG_USEC=2147483646000000", "exit", "0"}),
            device);
        EXPECT_EQ(result.status, 0) << c.timeout << ": " << result.err;
        EXPECT_EQ(device.records[1],
                  (strings{"register svc", std::string("timeout ") + c.timeout, "timeout 2147483646", "release"}))
            << c.timeout;
    }
}

TEST_F(Bridge, TheStartUpIsAnnouncedAndTheWatchdogArmedAtReady) {
    // --type=notify, the default: an announcement with --start-timeout, one
    // again for an EXTEND_TIMEOUT_USEC that ends later (rounded up to the
    // driver's unit), the registration and --timeout only at READY=1; a
    // heartbeat before it counts for nothing.
    const struct {
        const char *unit;
        const char *extend;
        const char *announced_again;
    } cases[] = {{"s", "60000001", "timeout 61"}, {"ms", "60000500", "timeout 60001"}};
    for (const auto &c : cases) {
        recording_driver device;
        const auto result = run_tool_on_device({"run",  "--name",
                                                "svc",  "--timeout",
                                                "7",    "--start-timeout",
                                                "30",   "--unit",
                                                c.unit, SD_NOTIFIER,
                                                "send", "WATCHDOG=1",
                                                "send", std::string("EXTEND_TIMEOUT_USEC=") + c.extend,
                                                "send", "READY=1",
                                                "send", "WATCHDOG=1",
                                                "exit", "0"},
                                               device);
        EXPECT_EQ(result.status, 0) << c.unit << ": " << result.err;
        EXPECT_EQ(device.records[1], (strings{"start svc", "timeout 30"})) << c.unit;
        EXPECT_EQ(device.records[2], (strings{"start svc", c.announced_again})) << c.unit;
        EXPECT_EQ(device.records[3], (strings{"register svc", "timeout 7", "trigger", "release"})) << c.unit;
    }
}

TEST_F(Bridge, WatchdogTriggerClosesWithoutReleaseAndSendsTheWatchdogSignal) {
    // The program takes the signal, says one more heartbeat, and exits.
    const auto result =
        run_tool_on_device(shell({"--name", "svc", "--watchdog-signal", "USR2"},
                                 "trap 'send WATCHDOG=1; exit 5' USR2; send WATCHDOG=trigger; sleep 5 & wait"),
                           driver);
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_EQ(driver.records[1], (strings{"register svc"}));
    EXPECT_TRUE(driver.client_closed(1));
    EXPECT_TRUE(contains(result.err,
                         "svc: WATCHDOG=trigger: the watchdog fails now; closed without release, sending "
                         "SIGUSR2 to every process of sh"))
        << result.err;
    // Heartbeats after it are ignored quietly.
    EXPECT_FALSE(contains(result.err, "WATCHDOG=1")) << result.err;
}

}  // namespace
