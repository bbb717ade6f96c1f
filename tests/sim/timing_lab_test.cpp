// revozavoz-sim as a timing lab, one table of cases: clients whose gaps
// are known, run through the real library, some under stalls of the whole
// tree, and what the JSON log and the exit status say about how close each
// came to its timeout. A gap is measured between the times the simulator
// served the calls, and a client that runs late only lengthens it: each row
// asserts what holds however late, never how fast.
#include "sim_run.hpp"
#include "stall_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace revozavoz::test;
namespace sim = revozavoz::sim;

// What the log must show of one client.
struct lab_client {
    std::string name{};
    std::size_t near_misses_at_least = 0;
    std::size_t near_misses_at_most = std::numeric_limits<std::size_t>::max();
    // The client line's figures, where the row knows them (seconds).
    std::optional<double> least_slack_at_most{};
    double least_slack_above = 0;
    double gap_max_at_least = 0;
    // At least one expiry during a stall; otherwise none at all.
    bool expires_during_stall = false;
};

struct lab_row {
    const char *name = "";
    std::vector<std::string> options{};      // besides --json --unit=ms --log
    std::vector<std::string> environment{};  // NAME=VALUE for the simulator
    std::vector<std::string> program{};      // {client} is the client program
    int status = 0;
    std::vector<lab_client> clients{};
    const char *method = nullptr;  // under stalls: how the tree must be held
    bool reset = false;            // a reset during a stall ends it early, and the run
    bool as_nobody = false;        // the simulator runs as user nobody, without a cgroup of its own
};
void PrintTo(const lab_row &row, std::ostream *out) { *out << row.name; }

// The log's numbers have six decimals.
constexpr double rounding = 2e-6;

// The gaps of a paced client: count of them, each ms apart.
std::string gaps(int count, int ms) {
    std::string text;
    for (int i = 0; i < count; ++i) text += " " + std::to_string(ms);
    return text;
}

std::vector<std::string> shell(const std::string &script) { return {"/bin/sh", "-c", script}; }

// Stalls of 300 ms every second: "fast" (timeout 250 ms, below the stall)
// expires during each stall it meets, wherever in its 100 ms gaps the stall
// begins; "slow" (700 ms) sees a gap of at least 300 ms across each, which
// leaves it less than 0.6 of its timeout: a near miss at --warn-slack=0.6,
// with 300 ms of slack for how late it is woken. Both live across a stall.
const std::vector<std::string> two_clients =
    shell("{client} paced fast 250" + gaps(22, 100) + " & {client} paced slow 700" + gaps(22, 100) + " & wait");
const std::vector<lab_client> fast_expires_slow_survives{{.name = "fast", .expires_during_stall = true},
                                                         {.name = "slow", .near_misses_at_least = 1}};
bool cgroup_mounted(const std::string &type, const std::string &option) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - " + type + " ");
        if (dash == std::string::npos) continue;
        if (option.empty() || line.find("," + option, dash) != std::string::npos ||
            line.find(" " + option, dash) != std::string::npos)
            return true;
    }
    return false;
}

// Whether this machine holds a tree the row's way.
std::string cannot_hold(const std::string &method) {
    if (method == "signals") return {};
    if (geteuid() != 0) return "the tree has a cgroup of its own only as root";
    if (method == "cgroup2" && !cgroup_mounted("cgroup2", "")) return "no cgroup2 hierarchy";
    // The v1 freezer is the fence's only where the v1 devices controller is.
    if (method == "cgroup1" && (!cgroup_mounted("cgroup", "freezer") || !cgroup_mounted("cgroup", "devices")))
        return "no v1 freezer and devices controller";
    return {};
}

// What makes the simulator hold the tree that way, as root.
std::vector<std::string> holding_by(const std::string &method) {
    if (method == "cgroup1") return {"REVOZAVOZ_DEVICE_POLICY=cgroup1"};
    if (method == "signals") return {"REVOZAVOZ_STALL_METHOD=signals"};
    return {};
}

class TimingLab : public testing::TestWithParam<lab_row> {
protected:
    void SetUp() override {
        REVOZAVOZ_REQUIRE_EMULATOR();
        const lab_row &row = GetParam();
        if (row.method)
            if (const std::string why = cannot_hold(row.method); !why.empty()) GTEST_SKIP() << why;
        if (row.as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        if (row.as_nobody && !nobody_can_run({SIM_BINARY, client_program}))
            GTEST_SKIP() << "the build tree is out of reach of user nobody";
    }
};

// The stalls of a run: stalled and resumed alternate, each lasted at least
// as planned, and the tree ran again before a reset killed it.
void check_stalls(const lab_row &row, const sim_run &run, const std::vector<json> &stalled,
                  const std::vector<json> &resumed) {
    const auto plans = run.events("stalls");
    ASSERT_EQ(plans.size(), 1u) << "the plan, once";
    EXPECT_EQ(plans[0].at("method"), row.method);
    ASSERT_FALSE(stalled.empty());
    ASSERT_EQ(stalled.size(), resumed.size());
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        const double from = stalled[i].at("t"), to = resumed[i].at("t");
        EXPECT_LT(from, to);
        if (i > 0) {
            EXPECT_GT(from, resumed[i - 1].at("t").get<double>());
        }
        if (!row.reset || i + 1 < stalled.size()) {
            EXPECT_GE(resumed[i].at("length").get<double>(), stalled[i].at("length").get<double>() - 1e-6);
        }
        EXPECT_NEAR(resumed[i].at("length").get<double>(), to - from, 1e-5);
    }
    if (row.reset) {
        const auto killed = run.events("killed");
        ASSERT_FALSE(killed.empty());
        EXPECT_LT(resumed.back().at("t").get<double>(), killed.front().at("t").get<double>());
        EXPECT_EQ(run.events("expired").size(), 1u) << "the reset follows the first";
    }
}

// Held still: no trigger of the client during a stall, and the gap across
// each that it lived through is at least the stall.
void check_held(const std::string &name, const std::vector<json> &events, const std::vector<json> &stalled,
                const std::vector<json> &resumed) {
    std::vector<double> triggers;
    for (const json &e : events)
        if (e.at("event") == "trigger" && e.value("name", "") == name) triggers.push_back(e.at("t"));
    ASSERT_GE(triggers.size(), 2u) << name;
    for (std::size_t i = 0; i < stalled.size() && i < resumed.size(); ++i) {
        const double from = stalled[i].at("t"), to = resumed[i].at("t");
        for (const double t : triggers) EXPECT_FALSE(t > from && t < to) << name << " triggered at " << t;
        const auto after = std::find_if(triggers.begin(), triggers.end(), [&](double t) { return t >= to; });
        if (after == triggers.begin() || after == triggers.end()) continue;
        EXPECT_GE(*after - *(after - 1), stalled[i].at("length").get<double>() - 1e-6) << name;
    }
}

// The client line and the near-miss lines of one client.
void check_margins(const lab_client &expected, const json &line, const std::vector<json> &near_misses) {
    const std::size_t misses = line["near_misses"];
    EXPECT_GE(misses, expected.near_misses_at_least);
    EXPECT_LE(misses, expected.near_misses_at_most);
    std::size_t logged = 0;
    for (const json &e : near_misses) {
        if (e["name"] != expected.name) continue;
        ++logged;
        // Each near miss is a gap and what it left of the same timeout.
        const double gap = e["gap"], slack = e["slack"], fraction = e["fraction"];
        // Each of the three is rounded on its own: a short timeout magnifies it.
        EXPECT_NEAR(fraction, slack / (gap + slack), rounding + 2 * rounding / (gap + slack));
        if (!line["least_slack"].is_null()) {
            EXPECT_GE(slack, line["least_slack"].get<double>() - rounding);
        }
    }
    EXPECT_EQ(logged, misses);
    if (!expected.least_slack_at_most) return;
    const double least = line["least_slack"];
    EXPECT_GT(least, expected.least_slack_above);
    EXPECT_LE(least, *expected.least_slack_at_most + rounding);
    EXPECT_LE(line["gap_p50"].get<double>(), line["gap_p99"].get<double>() + rounding);
    EXPECT_LE(line["gap_p99"].get<double>(), line["gap_max"].get<double>() + rounding);
    EXPECT_GE(line["gap_max"].get<double>(), expected.gap_max_at_least - rounding);
}

TEST_P(TimingLab, ShowsHowCloseEachClientCameToItsTimeout) {
    const lab_row &row = GetParam();
    std::vector<std::string> program = row.program;
    for (std::string &word : program)
        for (std::size_t at; (at = word.find("{client}")) != std::string::npos;) word.replace(at, 8, client_program);
    sim_run run(row.options, program, -1, row.environment, row.as_nobody);
    EXPECT_EQ(run.wait(), row.status);
    const std::vector<json> events = run.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "exit");

    const auto stalled = run.events("stalled"), resumed = run.events("resumed");
    if (row.method) {
        check_stalls(row, run, stalled, resumed);
    } else {
        EXPECT_TRUE(stalled.empty());
    }

    std::map<std::string, json> lines;
    for (const json &c : run.events("client")) lines[c["name"]] = c;
    const auto near_misses = run.events("near-miss");
    std::size_t all_near_misses = 0;
    for (const lab_client &c : row.clients) {
        SCOPED_TRACE(c.name);
        if (row.method) check_held(c.name, events, stalled, resumed);
        std::size_t expiries = 0, during_stalls = 0;
        for (const json &e : events) {
            if (e.at("event") != "expired" || e.value("name", "") != c.name) continue;
            ++expiries;
            if (e.value("during_stall", false)) ++during_stalls;
        }
        // A loaded machine may add an expiry outside the stalls to the
        // short timeout's; the stall's own is certain.
        if (c.expires_during_stall) {
            EXPECT_GE(during_stalls, 1u);
        } else {
            EXPECT_EQ(expiries, 0u);
        }
        ASSERT_TRUE(lines.contains(c.name));
        check_margins(c, lines[c.name], near_misses);
    }
    for (const auto &[name, line] : lines) all_near_misses += line["near_misses"].get<std::size_t>();
    EXPECT_EQ(events.back()["near_misses"], all_near_misses);
}

const std::vector<std::string> tight{"{client}", "paced", "tight", "400", "100", "100", "340", "100"};

INSTANTIATE_TEST_SUITE_P(Rows, TimingLab,
                         testing::Values(
                             // 340 of 400 ms leaves at most 60 ms: below a quarter, so the gate fails.
                             lab_row{.name = "NearMissFailsTheGate",
                                     .options = {"--warn-slack=0.25", "--fail-slack=0.25"},
                                     .program = tight,
                                     .status = 4,
                                     .clients = {{.name = "tight",
                                                  .near_misses_at_least = 1,
                                                  .near_misses_at_most = 4,
                                                  .least_slack_at_most = 0.060,
                                                  .gap_max_at_least = 0.340}}},
                             lab_row{.name = "NearMissWarnsWithoutTheGate",
                                     .options = {"--warn-slack=0.25"},
                                     .program = tight,
                                     .status = 0,
                                     .clients = {{.name = "tight",
                                                  .near_misses_at_least = 1,
                                                  .near_misses_at_most = 4,
                                                  .least_slack_at_most = 0.060,
                                                  .gap_max_at_least = 0.340}}},
                             // Gaps of 100 ms, far inside the timeout however late they come.
                             lab_row{.name = "SteadyPassesTheGate",
                                     .options = {"--warn-slack=0.25", "--fail-slack=0.25"},
                                     .program = {"{client}", "paced", "steady", "2000", "100", "100", "100", "100"},
                                     .status = 0,
                                     .clients = {{.name = "steady",
                                                  .near_misses_at_most = 0,
                                                  .least_slack_at_most = 1.900,
                                                  .least_slack_above = 0.5,
                                                  .gap_max_at_least = 0.100}}},
                             lab_row{.name = "StallsInTheCgroup2Freezer",
                                     .options = {"--stall=1000:300", "--warn-slack=0.6"},
                                     .program = two_clients,
                                     .status = 3,
                                     .clients = fast_expires_slow_survives,
                                     .method = "cgroup2"},
                             lab_row{.name = "StallsInTheV1Freezer",
                                     .options = {"--stall=1000:300", "--warn-slack=0.6"},
                                     .environment = {"REVOZAVOZ_DEVICE_POLICY=cgroup1"},
                                     .program = two_clients,
                                     .status = 3,
                                     .clients = fast_expires_slow_survives,
                                     .method = "cgroup1"},
                             lab_row{.name = "StallsBySignals",
                                     .options = {"--stall=1000:300", "--warn-slack=0.6"},
                                     .environment = {"REVOZAVOZ_STALL_METHOD=signals"},
                                     .program = two_clients,
                                     .status = 3,
                                     .clients = fast_expires_slow_survives,
                                     .method = "signals"},
                             lab_row{.name = "StallsWithoutRoot",
                                     .options = {"--stall=1000:300", "--warn-slack=0.6"},
                                     .program = two_clients,
                                     .status = 3,
                                     .clients = fast_expires_slow_survives,
                                     .method = "signals",
                                     .as_nobody = true},
                             // A simulated reset during a stall: the tree runs again before it
                             // is killed, and the run ends.
                             lab_row{.name = "AResetDuringAStallBySignals",
                                     .options = {"--stall=1000:300", "--on-expire=reset"},
                                     .environment = {"REVOZAVOZ_STALL_METHOD=signals"},
                                     .program = two_clients,
                                     .status = 3,
                                     .clients = {{.name = "fast", .expires_during_stall = true}, {.name = "slow"}},
                                     .method = "signals",
                                     .reset = true},
                             lab_row{.name = "AResetDuringAStallInTheV1Freezer",
                                     .options = {"--stall=1000:300", "--on-expire=reset"},
                                     .environment = {"REVOZAVOZ_DEVICE_POLICY=cgroup1"},
                                     .program = two_clients,
                                     .status = 3,
                                     .clients = {{.name = "fast", .expires_during_stall = true}, {.name = "slow"}},
                                     .method = "cgroup1",
                                     .reset = true},
                             // Random stalls up to 150 ms: a client at 1000 ms never expires.
                             lab_row{.name = "StallsAtRandomFromASeed",
                                     .options = {"--stall=random:150", "--seed=7"},
                                     .environment = {"REVOZAVOZ_STALL_METHOD=signals"},
                                     .program = shell("{client} paced steady 1000" + gaps(25, 100)),
                                     .status = 0,
                                     .clients = {{.name = "steady"}},
                                     .method = "signals"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The log's seed replays the stalls: the same lengths, in the same order,
// as the plan drawn from it.
TEST(TimingLabReplay, TheLoggedSeedGivesTheLoggedStalls) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    std::vector<std::string> steady{client_program, "paced", "steady", "1000"};
    steady.insert(steady.end(), 20, "100");
    sim_run run({"--stall=random:100"}, steady, -1, {"REVOZAVOZ_STALL_METHOD=signals"});
    EXPECT_EQ(run.wait(), 0);
    const auto plans = run.events("stalls");
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].at("plan"), "random");
    const auto seed = plans[0].at("seed").get<std::uint64_t>();
    const auto stalled = run.events("stalled");
    ASSERT_FALSE(stalled.empty());
    sim::stall_planner plan({true, {}, std::chrono::milliseconds(100)}, seed, sim::time_point{});
    sim::time_point after{};
    for (const json &s : stalled) {
        const sim::planned_stall next = plan.next(after);
        EXPECT_NEAR(s.at("length").get<double>(), std::chrono::duration<double>(next.length).count(), 1e-6);
        after = next.at + next.length;
    }
}

// Each way of holding the tree that this machine has.
class TimingLabStop : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        REVOZAVOZ_REQUIRE_EMULATOR();
        if (const std::string why = cannot_hold(GetParam()); !why.empty()) GTEST_SKIP() << why;
    }
};

// A request to stop ends a stall at once: the program sees its signal now,
// not when the stall would have ended.
TEST_P(TimingLabStop, ASignalToTheSimulatorEndsAStallAtOnce) {
    const std::string method = GetParam();
    const std::vector<std::string> environment = holding_by(method);
    // Held for 1.9 s from 2 s on: the signal comes long before that ends.
    sim_run run({"--stall=2000:1900"}, {"/bin/sleep", "100"}, -1, environment);
    run.wait_for([](const json &e) { return e.at("event") == "stalled"; });
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 128 + SIGTERM);
    const auto resumed = run.events("resumed");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_LT(resumed[0].at("length").get<double>(), 1.9);
    EXPECT_EQ(run.events("stalls").at(0).at("method"), method);
}

// The simulator killed outright during a stall: the tree, held still, dies
// with it all the same (a frozen cgroup through cgroup.kill, or thawed to be
// killed; a stopped process by SIGKILL).
TEST_P(TimingLabStop, AKilledSimulatorTakesTheHeldTreeWithIt) {
    const std::string method = GetParam();
    const std::vector<std::string> environment = holding_by(method);
    sim_run run({"--stall=2000:1900"}, {client_program, "hang", "{dir}/pids"}, -1, environment);
    run.wait_for([&](const json &e) { return e.at("event") == "stalled"; });
    const auto pids = host_pids(run.pid(), run.path("pids"));
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_THAT(pids, testing::Each(testing::Gt(0)));
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    const auto until = std::chrono::steady_clock::now() + patience;
    // Dead: gone, or a zombie that whoever inherits it has yet to reap.
    const auto dead = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto paren = text.rfind(')');
        return gone(pid) || (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0);
    };
    const auto all_gone = [&] { return std::all_of(pids.begin(), pids.end(), dead); };
    while (!all_gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(all_gone());
}

INSTANTIATE_TEST_SUITE_P(Methods, TimingLabStop, testing::Values("cgroup2", "cgroup1", "signals"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
