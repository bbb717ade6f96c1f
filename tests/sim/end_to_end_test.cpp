// revozavoz-sim running real programs: the example daemon, a small client of
// many modes, and /bin/sh. Each run logs JSON to a file that the test reads;
// waits are for events in that log, never for a time.
#include "report_reading.hpp"
#include "sim_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace revozavoz::test;
using revozavoz::test::marks_of;
using testing::HasSubstr;

struct status_case {
    const char *name;
    std::vector<std::string> program;
    int status;
};
void PrintTo(const status_case &c, std::ostream *out) { *out << c.name; }

class PassesStatus : public SimTest, public testing::WithParamInterface<status_case> {};

TEST_P(PassesStatus, OfAHealthyRunWithNoExpiry) {
    sim_run run({}, client(GetParam().program));
    EXPECT_EQ(run.wait(), GetParam().status);
    const auto events = run.events();
    EXPECT_EQ(count(events, "expired"), 0u);
    EXPECT_EQ(count(events, "trigger"), 1u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "exit");
    EXPECT_EQ(events.back()["status"], GetParam().status);
    EXPECT_EQ(events.back()["expiries"], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassesStatus,
                         testing::Values(status_case{"zero", {"exit", "0"}, 0}, status_case{"seven", {"exit", "7"}, 7},
                                         status_case{"signal", {"signal", "10"}, 128 + SIGUSR1}),
                         [](const auto &info) { return info.param.name; });

// The example daemon blocks in watchdog_wait, or works and checks with watchdog_poll.
class Daemon : public SimTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Daemon, TriggersOnEachPingAndReleasesOnSigterm) {
    std::vector<std::string> args{"--name", "steady", "--timeout", "1000"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    sim_run run({}, daemon(args));
    const json registered = run.wait_for([](const json &e) { return e["event"] == "register"; });
    run.wait_for_count("trigger", 3);
    kill(registered["pid"].get<pid_t>(), SIGTERM);
    EXPECT_EQ(run.wait(), 0);
    const auto events = run.events();
    EXPECT_EQ(count(events, "expired"), 0u);
    EXPECT_EQ(count(events, "release", "steady"), 1u);
    EXPECT_GE(count(events, "ping", "steady"), 3u);
    EXPECT_EQ(run.events("close").at(0)["released"], true);
}

INSTANTIATE_TEST_SUITE_P(Modes, Daemon,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--poll", "20"}),
                         [](const auto &info) { return info.param.empty() ? "wait" : "poll"; });

TEST_F(SimTest, AStalledDaemonExpiresAboutOneTimeoutAfterItsLastTrigger) {
    sim_run run({"--on-expire=reset"}, daemon({"--name", "stalled", "--timeout", "400", "--stall-after", "1"}));
    EXPECT_EQ(run.wait(), 3);
    const auto triggers = run.events("trigger");
    const auto expired = run.events("expired");
    ASSERT_FALSE(triggers.empty());
    ASSERT_EQ(expired.size(), 1u);  // the reset stops everything after the first
    const json &x = expired[0];
    EXPECT_EQ(x["name"], "stalled");
    EXPECT_EQ(x["cause"], "timeout");
    EXPECT_EQ(x["reset"], true);
    EXPECT_EQ(x["triggers"], triggers.size());
    // Measured against the log's own times; the bound only allows for a
    // loaded machine.
    const double since = x["t"].get<double>() - triggers.back()["t"].get<double>();
    EXPECT_NEAR(x["since_trigger"].get<double>(), since, 1e-3);
    EXPECT_GE(since, 0.4);
    EXPECT_LT(since, 0.4 + 1.0);
    EXPECT_NEAR(x["late"].get<double>(), since - 0.4, 1e-3);
    const json exit = run.events("exit").at(0);
    EXPECT_EQ(exit["status"], 128 + SIGKILL);
    EXPECT_TRUE(gone(x["pid"].get<pid_t>()));
}

TEST_F(SimTest, TwoDaemonsAreKeptApart) {
    const std::string d = daemon_program;
    // beta starts once alpha has triggered, however slowly alpha got going.
    sim_run run({"--on-expire=reset"},
                {"/bin/sh", "-c",
                 d + " --name alpha --timeout 1000 & while [ ! -e {dir}/go ]; do sleep 0.01; done; " + d +
                     " --name beta --timeout 400 --stall-after 1 & wait"});
    run.wait_for([](const json &e) { return e["event"] == "trigger" && e["name"] == "alpha"; });
    std::ofstream(run.path("go")).close();
    EXPECT_EQ(run.wait(), 3);
    const auto events = run.events();
    const auto expired = run.events("expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0]["name"], "beta");  // alpha's triggers did not keep beta alive
    std::map<std::string, std::set<pid_t>> pids;
    for (const auto &e : events)
        if (e.contains("name")) pids[e["name"]].insert(e["pid"].get<pid_t>());
    ASSERT_EQ(pids["alpha"].size(), 1u);
    ASSERT_EQ(pids["beta"].size(), 1u);
    EXPECT_NE(*pids["alpha"].begin(), *pids["beta"].begin());
    EXPECT_GE(count(events, "trigger", "alpha"), 1u);
    EXPECT_EQ(expired[0]["triggers"], count(events, "trigger", "beta"));
}

TEST_F(SimTest, AForkingProgramWorks) {
    sim_run run({}, client({"fork"}));
    EXPECT_EQ(run.wait(), 0);
    const auto events = run.events();
    EXPECT_EQ(count(events, "expired"), 0u);
    std::set<pid_t> shared_triggers;
    for (const auto &e : run.events("trigger"))
        if (e["name"] == "shared") shared_triggers.insert(e["pid"].get<pid_t>());
    EXPECT_EQ(shared_triggers.size(), 1u);  // the child's, on the parent's registration
    std::map<std::string, pid_t> registered_by;
    for (const auto &e : run.events("register")) registered_by[e["name"]] = e["pid"];
    EXPECT_EQ(registered_by.size(), 3u);
    EXPECT_NE(registered_by["parent"], registered_by["child"]);
    EXPECT_EQ(registered_by["parent"], registered_by["shared"]);
    EXPECT_EQ(*shared_triggers.begin(), registered_by["child"]);
    EXPECT_EQ(count(events, "release"), 3u);
}

TEST_F(SimTest, AMultiThreadedProgramWorks) {
    sim_run run({}, client({"threads", "8"}));
    EXPECT_EQ(run.wait(), 0);
    const auto events = run.events();
    EXPECT_EQ(count(events, "expired"), 0u);
    EXPECT_EQ(count(events, "register"), 8u);
    EXPECT_EQ(count(events, "trigger"), 16u);
    EXPECT_EQ(count(events, "release"), 8u);
    EXPECT_EQ(events.back()["clients"], 8);
}

TEST_F(SimTest, NothingIsLeftWhenTheProgramEndsFirst) {
    sim_run run({}, client({"orphan", "{dir}/pids"}));
    run.wait_for([&](const json &) { return read_pids(run.path("pids")).size() == 1; });
    const auto pids = host_pids(run.pid(), run.path("pids"));
    std::ofstream(run.path("pids.go")).close();
    EXPECT_EQ(run.wait(), 0);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_GT(pids[0], 0);
    EXPECT_TRUE(gone(pids[0])) << "the orphan (in a session of its own, ignoring SIGTERM) outlived the run";
    // Each signal it had to be sent is reported, with its pid and name.
    std::vector<int> signals;
    for (const auto &e : run.events("killed")) {
        EXPECT_EQ(e["pid"], pids[0]);
        EXPECT_EQ(e["process"], client_name);
        EXPECT_FALSE(e.contains("name")) << "a process name is no client name";
        signals.push_back(e["signal"]);
    }
    EXPECT_THAT(signals, testing::ElementsAre(SIGTERM, SIGKILL));
}

// On a terminal each line is written as it happens, so the daemon's own
// "stalling now" comes after the line for its last trigger, not before.
TEST_F(SimTest, OnATerminalEachLineComesBeforeWhatItsCallLetsTheProgramPrint) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Held open here too, so that the terminal's output stays readable after the run.
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(terminal, 1);
        dup2(terminal, 2);
        setenv("NO_COLOR", "1", 1);
        execl(SIM_BINARY, SIM_BINARY, "--unit=ms", "--on-expire=reset", "--", daemon_program.c_str(), "--name", "demo",
              "--timeout", "400", "--stall-after", "1", nullptr);
        _exit(126);
    }
    // The terminal holds far more than this run writes, so it is read once the run ends.
    const auto until = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    if (std::chrono::steady_clock::now() >= until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "revozavoz-sim still running";
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(terminal);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << text;
    const auto stalling = text.find("stalling now");
    const auto last_trigger = text.rfind("\"demo\"  trigger #");
    ASSERT_NE(stalling, std::string::npos) << text;
    ASSERT_NE(last_trigger, std::string::npos) << text;
    EXPECT_LT(last_trigger, stalling) << text;
    EXPECT_GT(text.find("EXPIRED"), stalling) << text;
}

TEST_F(SimTest, ATriggerAfterItsDeadlineExpiresEvenWhenTheSimulatorIsIdle) {
    sim_run run({"--ping=0"}, client({"late", "50", "5"}));
    EXPECT_EQ(run.wait(), 3);
    // Each late trigger finds its client expired already.
    std::vector<std::string> order;
    for (const auto &e : run.events())
        if (e["event"] == "trigger" || e["event"] == "expired") order.push_back(e["event"]);
    EXPECT_THAT(order, testing::ElementsAre("trigger", "expired", "trigger", "expired", "trigger", "expired", "trigger",
                                            "expired", "trigger", "expired", "trigger"));
    for (const auto &e : run.events("expired")) EXPECT_EQ(e["cause"], "timeout");
}

TEST_F(SimTest, ACrowdThatOverloadsTheSimulatorCausesNoExpiry) {
    // The kept client makes at least 10 triggers however slowly they are served, and prints how many.
    sim_run run({"--ping=0"}, client({"crowd", "200", "1500", "10"}));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.events("expired").size(), 0u) << "the simulator's own delay must not expire the kept client; log:\n"
                                                << read_file(run.log_path()).substr(0, 4096);
    const std::size_t kept = count(run.events(), "trigger", "kept");
    EXPECT_GE(kept, 10u);
    EXPECT_EQ(run.out(), "kept " + std::to_string(kept) + "\n") << "every trigger of the kept client is logged";
    // When calls waited too long, the log says so (how often depends on the machine); the
    // wait is logged to the microsecond, so a wait just past a millisecond shows as 0.001000.
    for (const auto &e : run.events("overloaded")) EXPECT_GE(e["waited"].get<double>(), 0.001);
}

TEST_F(SimTest, AtExitAnOpenInitPhaseAndAnUnregisteredClientAreReported) {
    sim_run run({}, client({"unfinished"}));
    EXPECT_EQ(run.wait(), 0);  // reported, not expired
    const auto unfinished = run.events("unfinished");
    ASSERT_EQ(unfinished.size(), 2u);
    EXPECT_EQ(unfinished[0]["cause"], "init");
    EXPECT_EQ(unfinished[0]["value"], 60000);
    EXPECT_EQ(unfinished[1]["cause"], "start");
    EXPECT_EQ(unfinished[1]["name"], "never");
    EXPECT_EQ(run.events().back()["event"], "exit");
}

TEST_F(SimTest, EveryClientThatReleasesAtTheEndIsLoggedUnderLoad) {
    constexpr int clients = 300;
    // However slowly a loaded machine runs them, they all have time to release.
    sim_run run({"--grace=60"}, client({"releasers", std::to_string(clients)}));
    EXPECT_EQ(run.wait(), 0);
    const auto events = run.events();
    EXPECT_EQ(count(events, "release"), static_cast<std::size_t>(clients));
    EXPECT_EQ(count(events, "expired"), 0u);
    for (const auto &e : run.events("killed")) EXPECT_EQ(e["signal"], SIGTERM) << "none needed SIGKILL";
}

TEST_F(SimTest, OutOfDescriptorsItStillFindsAndEndsEveryProcess) {
    // Each connection holds a descriptor in the simulator: 70 clients
    // exhaust 64, and the program then leaves them behind. Out of
    // descriptors, the simulator fails the tree's opens and stats, so the
    // program is told to end by a signal, which no trapped call carries.
    const std::string c = CLIENT_BINARY;
    sim_run run({},
                {"/bin/sh", "-c",
                 "trap 'exit 0' USR1; i=0; while [ $i -lt 70 ]; do " + c + " hang {dir}/pids & i=$((i+1)); done; wait"},
                64);
    // Once a client has been refused for want of descriptors: the tree's
    // pid namespace, where every process of the tree lives, seen through
    // its init (pid 1 there), and the program (the shell) below it.
    run.wait_for([&](const json &) { return read_file(run.path("stderr")).find("sim_client: ") != std::string::npos; });
    const pid_t init = revozavoz::test::first_child(run.pid()), shell = revozavoz::test::first_child(init);
    ASSERT_GT(shell, 0);
    ASSERT_THAT(revozavoz::test::status_numbers(init, "NSpid:"), testing::ElementsAre(init, 1)) << "no init between";
    // Held open, so that its number cannot pass to the namespace of a run
    // that starts meanwhile.
    const int tree_namespace = open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat tree {};
    ASSERT_EQ(fstat(tree_namespace, &tree), 0);
    kill(shell, SIGUSR1);
    EXPECT_NE(run.wait(), -1);
    EXPECT_EQ(run.events().back()["event"], "exit");
    std::vector<pid_t> left;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        struct stat ns {};
        if (stat((entry.path() / "ns/pid").c_str(), &ns) == 0 && ns.st_dev == tree.st_dev && ns.st_ino == tree.st_ino)
            left.push_back(std::atoi(entry.path().filename().c_str()));
    }
    close(tree_namespace);
    EXPECT_THAT(left, testing::IsEmpty()) << "processes of the tree outlived the run";
}

TEST_F(SimTest, NothingIsLeftWhenTheSimulatorIsStopped) {
    sim_run run({}, client({"hang", "{dir}/pids"}));
    run.wait_for([&](const json &) { return read_pids(run.path("pids")).size() == 2; });
    const auto pids = host_pids(run.pid(), run.path("pids"));
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 3);  // "hang" never released
    EXPECT_THAT(pids, testing::Each(testing::Gt(0)));
    for (const pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    const auto exit = run.events("exit");
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(exit[0]["status"], 128 + SIGTERM);
    EXPECT_EQ(run.events("expired").at(0)["cause"], "close");
}

// Whether process pid waits in system call nr (a call held by the
// supervisor waits in the kernel until it is answered).
bool waits_in(pid_t pid, long nr) {
    std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long waiting = -1;
    return text >> waiting && waiting == nr;
}

// A signal that reaches the program as it reaches the simulator (a
// terminal's, or one sent to the process group) brings a call at once: one
// made after a quiet spell has not waited through it. The simulator is
// stopped meanwhile, so that the call is always there first. (A call kept
// waiting by a busy machine may still be logged, but never for as long.)
TEST_F(SimTest, ASignalAfterAQuietSpellIsNoOverload) {
    constexpr auto quiet = 500ms;
    for (const int sig : {SIGTERM, SIGINT}) {
        sim_run run({}, client({"held"}));
        const pid_t held = run.wait_for([](const json &e) { return e["event"] == "trigger"; })["pid"];
        std::this_thread::sleep_for(quiet);
        kill(run.pid(), SIGSTOP);
        kill(held, sig);
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!waits_in(held, SYS_write) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(waits_in(held, SYS_write)) << "the release never came";
        kill(run.pid(), sig);
        kill(run.pid(), SIGCONT);
        EXPECT_EQ(run.wait(), 0) << strsignal(sig);
        EXPECT_EQ(run.events("release").size(), 1u) << strsignal(sig);
        for (const json &e : run.events("overloaded"))
            EXPECT_LT(e["waited"].get<double>(), std::chrono::duration<double>(quiet).count()) << strsignal(sig);
    }
}

TEST_F(SimTest, NothingIsLeftWhenTheProgramIsKilled) {
    sim_run run({"--allow-close"}, client({"hang", "{dir}/pids"}));
    run.wait_for([&](const json &) { return read_pids(run.path("pids")).size() == 2; });
    const auto pids = host_pids(run.pid(), run.path("pids"));
    ASSERT_THAT(pids, testing::Each(testing::Gt(0)));
    kill(pids[0], SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    EXPECT_TRUE(gone(pids[1])) << "the program's child outlived it";
    EXPECT_EQ(run.events("expired").size(), 0u);
}

TEST_F(SimTest, BadCommandsGetEinvalAndAFloodChangesNothing) {
    sim_run run({}, client({"flood", "3000", "7"}));
    EXPECT_EQ(run.wait(), 0);
    const auto invalid = run.events("invalid");
    EXPECT_GT(invalid.size(), 1000u);
    EXPECT_EQ(run.out(), "refused " + std::to_string(invalid.size()) + " other 0\n");
    EXPECT_EQ(std::count_if(invalid.begin(), invalid.end(), [](const json &e) { return e["error"] != "EINVAL"; }), 0);
    const auto events = run.events();
    EXPECT_EQ(count(events, "expired"), 0u);
    EXPECT_EQ(count(events, "release"), 1u);
}

struct fault_case {
    const char *name;
    std::vector<std::string> options;
    std::string results;
};
void PrintTo(const fault_case &c, std::ostream *out) { *out << c.name; }

class Faults : public SimTest, public testing::WithParamInterface<fault_case> {};

TEST_P(Faults, ReachTheProgramAsTheLibrarysResults) {
    sim_run run(GetParam().options, client({"probe"}));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.out(), GetParam().results + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    testing::Values(fault_case{"none", {}, "register=ok again=ok trigger=ok"},
                    fault_case{"exclusive", {"--exclusive"}, "register=ok again=-1/EBUSY trigger=ok"},
                    fault_case{"refused", {"--refuse-open=EACCES"}, "register=-1/EACCES"},
                    fault_case{"missing", {"--node=missing"}, "register=-2/ENODEV"},
                    fault_case{"misc", {"--node=misc"}, "register=-2/ENODEV"},
                    fault_case{"fifo", {"--node=fifo"}, "register=-2/ENODEV"},
                    fault_case{"other_major", {"--node=char:99"}, "register=ok again=ok trigger=ok"},
                    fault_case{"trigger_fails", {"--fail=trigger:EIO"}, "register=ok again=ok trigger=-4/EIO"},
                    fault_case{"register_fails", {"--fail=register:EBADF"}, "register=-2/EBADF"}),
    [](const auto &info) { return info.param.name; });

// The second open is judged once the first connection's close has been
// seen, however the calls were batched.
TEST_F(SimTest, UnderExclusiveAConnectionClosedBeforeAnOpenLetsItIn) {
    sim_run run({"--exclusive"}, {client_program, "reopen"});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.events("open").size(), 2u);
    EXPECT_EQ(run.events("close").size(), 2u);
    EXPECT_EQ(run.events("refused").size(), 0u);
}

TEST_F(SimTest, AnOpenTheEmulatorCannotServeIsLoggedWithItsErrno) {
    sim_run run({}, {"/bin/sh", "-c", "ulimit -n 3; exec 3<>/dev/watchdog"});
    EXPECT_NE(run.wait(), 0);
    const auto refused = run.events("refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["error"], "EMFILE");
    EXPECT_EQ(refused[0]["reason"], "the emulator could not serve it");
    EXPECT_EQ(run.events("open").size(), 0u);
}

TEST_F(SimTest, AProgramThatCannotRunIsAClearError) {
    sim_run run({}, {"/nonexistent/program"});
    EXPECT_EQ(run.wait(), 127);
    EXPECT_THAT(read_file(run.path("stderr")),
                HasSubstr("revozavoz-sim: cannot run /nonexistent/program: No such file or directory"));
}

// --report from a real run: three clients (one near its deadline, one that
// expires, one that leaves an init phase and an announcement open). The page
// must say what the JSON log of the same run says.
std::vector<std::string> report_program() {
    const std::string c = client_program;
    return {"/bin/sh", "-c",
            c + " paced steady 400 100 100 340 100 & " + c + " late 50 3 & " + c + " unfinished & wait"};
}

// Each countdown that a trigger or a timeout restarted, or that ran out, has
// its deadline; a trigger that restarted one has a margin. Counted from the
// log, by the name the log gives.
struct countdowns {
    std::uint64_t ended = 0;
    std::uint64_t by_trigger = 0;
};
countdowns countdowns_of(const std::vector<json> &events, const std::string &name) {
    countdowns n;
    bool counting = false;
    for (const json &e : events) {
        if (e.value("name", "") != name || e.contains("error")) continue;
        const std::string kind = e["event"];
        if (kind == "timeout" || kind == "trigger") {
            n.ended += counting ? 1 : 0;
            n.by_trigger += counting && kind == "trigger" ? 1 : 0;
            counting = true;
        } else if (kind == "expired") {
            n.ended += counting && e["cause"] == "timeout" ? 1 : 0;
            counting = false;
        } else if (kind == "release" || kind == "close") {
            counting = false;
        }
    }
    return n;
}

TEST_F(SimTest, TheReportDrawsWhatTheLogOfTheSameRunSays) {
    sim_run run({"--report={dir}/report.html"}, report_program());
    EXPECT_EQ(run.wait(), 3);
    const auto events = run.events();
    const auto page = revozavoz::test::read_page(read_file(run.path("report.html")));
    const auto lanes = revozavoz::test::read_lanes(page);
    std::vector<std::string> names;
    for (const auto &lane : lanes) names.push_back(lane.lane.at("data-name"));
    EXPECT_THAT(names, testing::UnorderedElementsAre("steady", "late")) << "one lane per client";
    for (const auto &lane : lanes) {
        const std::string name = lane.lane.at("data-name");
        SCOPED_TRACE(name);
        EXPECT_EQ(marks_of(lane, "trigger"), count(events, "trigger", name));
        EXPECT_EQ(marks_of(lane, "ping"), count(events, "ping", name));
        EXPECT_EQ(marks_of(lane, "expiry"), count(events, "expired", name));
        EXPECT_EQ(marks_of(lane, "near-miss"), count(events, "near-miss", name));
        const countdowns expected = countdowns_of(events, name);
        EXPECT_EQ(marks_of(lane, "deadline") + std::stoull(lane.lane.at("data-deadlines-after-end")), expected.ended);
        // Once the model gives margins, every trigger of a running countdown
        // has its slack in the histogram, the near misses in its low bins.
        std::uint64_t margins = 0, close = 0;
        for (std::size_t i = 0; i < lane.slack_bins.size(); ++i) {
            margins += lane.slack_bins[i];
            if (i < lane.slack_bins.size() / 5) close += lane.slack_bins[i];
        }
        if (margins > 0) {
            EXPECT_EQ(margins, expected.by_trigger);
            EXPECT_GE(close, count(events, "near-miss", name));
        }
    }
    // Each late trigger comes 0.1 ms past its deadline: a simulator too slow
    // to prove that (under a sanitizer) lets one count as in time.
    EXPECT_GE(count(events, "expired", "late"), 1u);
    EXPECT_GE(count(events, "ping", "steady"), 1u);  // the 340 ms gap passed half the timeout

    std::vector<std::string> bands;
    for (const auto &band : revozavoz::test::with_class(page, "band"))
        bands.push_back(band.at("data-kind") + " " + (band.has("data-name") ? band.at("data-name") + " " : "") +
                        band.at("data-end"));
    EXPECT_THAT(bands, testing::UnorderedElementsAre("init unfinished", "announcement never unfinished"));

    // The figures are the summary's: each row as the log's events count it,
    // and as its client line says, where the log has one.
    const auto rows = revozavoz::test::with_class(page, "client");
    ASSERT_EQ(rows.size(), 2u);
    const auto client_lines = run.events("client");
    for (const auto &row : rows) {
        const std::string name = row.at("data-name");
        SCOPED_TRACE(name);
        EXPECT_EQ(row.at("data-triggers"), std::to_string(count(events, "trigger", name)));
        EXPECT_EQ(row.at("data-expiries"), std::to_string(count(events, "expired", name)));
        EXPECT_EQ(row.at("data-near-misses"), std::to_string(count(events, "near-miss", name)));
        for (const json &line : client_lines) {
            if (line["name"] != name) continue;
            EXPECT_EQ(row.at("data-pid"), std::to_string(line["pid"].get<pid_t>()));
            EXPECT_EQ(row.at("data-triggers"), std::to_string(line["triggers"].get<std::uint64_t>()));
            EXPECT_EQ(row.at("data-near-misses"), std::to_string(line["near_misses"].get<std::uint64_t>()));
            for (const auto &[field, attribute] :
                 {std::pair{"least_slack", "data-least-slack"}, std::pair{"gap_p50", "data-gap-p50"},
                  std::pair{"gap_p99", "data-gap-p99"}, std::pair{"gap_max", "data-gap-max"}}) {
                if (!line.contains(field) || line[field].is_null()) continue;
                EXPECT_NEAR(std::stod(row.at(attribute)), line[field].get<double>(), 1e-6) << field;
            }
        }
    }
    const auto run_line = revozavoz::test::with_class(page, "run");
    ASSERT_EQ(run_line.size(), 1u);
    EXPECT_EQ(run_line[0].at("data-status"), "3");
    EXPECT_EQ(run_line[0].at("data-triggers"), std::to_string(events.back()["triggers"].get<std::uint64_t>()));
}

TEST_F(SimTest, AReportThatCannotBeWrittenIsSaidBeforeTheRun) {
    sim_run run({"--report={dir}/no/such/report.html"}, client({"exit", "0"}));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_THAT(read_file(run.path("stderr")), HasSubstr("revozavoz-sim: cannot write report "));
    EXPECT_THAT(run.events(), testing::IsEmpty()) << "the program never ran";
}

// Stopped by a signal, the simulator still writes what happened so far.
TEST_F(SimTest, AStoppedRunStillLeavesItsReport) {
    sim_run run({"--report={dir}/report.html"}, client({"hang", "{dir}/pids"}));
    run.wait_for([&](const json &) { return read_pids(run.path("pids")).size() == 2; });
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 3);
    const auto page = revozavoz::test::read_page(read_file(run.path("report.html")));
    const auto lanes = revozavoz::test::read_lanes(page);
    ASSERT_EQ(lanes.size(), 1u);
    EXPECT_EQ(revozavoz::test::marks_of(lanes[0], "trigger"), count(run.events(), "trigger"));
    EXPECT_EQ(revozavoz::test::marks_of(lanes[0], "expiry"), 1u);  // closed without release
}

// The browser's console, with --enable-logging=stderr: a page's errors
// (an SVG attribute it cannot parse, a script error) show as CONSOLE lines.
std::string console_lines(const std::string &log) {
    std::string lines;
    std::istringstream text(log);
    for (std::string line; std::getline(text, line);)
        if (line.find(":CONSOLE") != std::string::npos) lines += line + "\n";
    return lines;
}

// Far beyond what a page this small needs on any machine, and within the
// suite's time for a test.
constexpr std::chrono::seconds browser_patience{100};

std::string find_browser() {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        for (const char *name : {"chromium", "chromium-browser"})
            if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// Headless Chromium opens the report of a real run: it renders without a
// console error, its parsed document holds the lanes the file holds, and its
// screenshot is kept in the build tree (artifacts/report.png). Without
// Chromium it skips, unless REVOZAVOZ_REQUIRE_BROWSER is set (as CI sets it).
TEST_F(SimTest, TheReportRendersInHeadlessChromium) {
    const std::string browser = find_browser();
    if (browser.empty()) {
        const char *required = std::getenv("REVOZAVOZ_REQUIRE_BROWSER");
        if (required != nullptr && *required != '\0')
            FAIL() << "chromium is not installed (scripts/install-deps.sh test)";
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh test installs it)";
    }
    sim_run run({"--report={dir}/report.html"}, report_program());
    EXPECT_EQ(run.wait(), 3);
    const std::string artifacts = REPORT_ARTIFACTS;
    std::filesystem::create_directories(artifacts);
    const std::string screenshot = artifacts + "/report.png";
    std::filesystem::remove(screenshot);
    std::filesystem::copy_file(run.path("report.html"), artifacts + "/report.html",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directory(run.path("profile"));
    const std::vector<std::string> args{browser,
                                        "--headless",
                                        "--no-sandbox",  // as root it runs with none or not at all
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--user-data-dir=" + run.path("profile"),
                                        "--enable-logging=stderr",
                                        "--v=0",
                                        "--window-size=1600,1000",
                                        "--screenshot=" + screenshot,
                                        "--dump-dom",
                                        "file://" + run.path("report.html")};
    const std::string dom_path = run.path("dom"), log_path = run.path("browser.log");
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int out = open(dom_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);  // either side may come first
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + browser_patience;
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const bool ended = std::chrono::steady_clock::now() < until;
    // Whatever it left (its helpers, or all of it, had it hung) goes with its group.
    kill(-pid, SIGKILL);
    if (!ended) waitpid(pid, &status, 0);
    const auto gone_by = std::chrono::steady_clock::now() + patience;
    while (kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(10ms);
    EXPECT_NE(kill(-pid, 0), 0) << "browser processes outlived the test";
    const std::string log = read_file(log_path);
    ASSERT_TRUE(ended) << "chromium still running after " << browser_patience.count() << " s; its log:\n" << log;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_EQ(console_lines(log), "") << "the page gave console errors";

    const std::string png = read_file(screenshot);
    ASSERT_GT(png.size(), 1000u) << log;
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

    const auto file_lanes = revozavoz::test::read_lanes(revozavoz::test::read_page(read_file(run.path("report.html"))));
    const auto dom_lanes = revozavoz::test::read_lanes(revozavoz::test::read_page(read_file(dom_path)));
    ASSERT_EQ(dom_lanes.size(), file_lanes.size()) << "the lanes the browser parsed";
    ASSERT_EQ(file_lanes.size(), 2u);
    for (std::size_t i = 0; i < dom_lanes.size(); ++i) {
        EXPECT_EQ(dom_lanes[i].lane.at("data-name"), file_lanes[i].lane.at("data-name"));
        EXPECT_EQ(marks_of(dom_lanes[i], "trigger"), marks_of(file_lanes[i], "trigger"));
        EXPECT_EQ(marks_of(dom_lanes[i], "expiry"), marks_of(file_lanes[i], "expiry"));
    }
}

}  // namespace

// Three threads that serve whole calls, from the first call on and on any
// number of CPUs: each judgement is made in the order the calls were made.
class SeveralServingThreads : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        setenv("REVOZAVOZ_SIM_SERVING_THREADS", "3", 1);
    }
    void TearDown() override { unsetenv("REVOZAVOZ_SIM_SERVING_THREADS"); }
};

TEST_F(SeveralServingThreads, ACrowdCausesNoExpiryAndEveryTriggerIsLogged) {
    // A call received but not yet judged on one thread holds back the
    // deadlines another judges: the kept client's triggers all count.
    sim_run run({"--ping=0"}, client({"crowd", "200", "1500", "10"}));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.events("expired").size(), 0u) << read_file(run.log_path()).substr(0, 4096);
    const std::size_t kept = count(run.events(), "trigger", "kept");
    EXPECT_GE(kept, 10u);
    EXPECT_EQ(run.out(), "kept " + std::to_string(kept) + "\n") << "every trigger of the kept client is logged";
}

TEST_F(SeveralServingThreads, EachClientsCallsAreLoggedOnceInTheOrderItMadeThem) {
    constexpr int clients = 24;
    sim_run run({}, client({"threads", std::to_string(clients)}));
    EXPECT_EQ(run.wait(), 0);
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto &e : run.events())
        if (e.contains("name") && e["event"] != "exit" && e["event"] != "client") seen[e["name"]].push_back(e["event"]);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(clients));
    const std::vector<std::string> each{"register", "timeout", "ping",    "trigger",
                                        "ping",     "trigger", "release", "close"};
    for (const auto &[name, kinds] : seen) EXPECT_EQ(kinds, each) << name;
    EXPECT_EQ(count(run.events(), "expired"), 0u);
}

TEST_F(SeveralServingThreads, ProcessesThatComeAndGoAreAllServed) {
    constexpr int clients = 100;
    sim_run run({"--grace=60"}, client({"releasers", std::to_string(clients)}));
    EXPECT_EQ(run.wait(), 0);
    const auto events = run.events();
    EXPECT_EQ(count(events, "register"), static_cast<std::size_t>(clients));
    EXPECT_EQ(count(events, "release"), static_cast<std::size_t>(clients));
    EXPECT_EQ(count(events, "expired"), 0u);
}
