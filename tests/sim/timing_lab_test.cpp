// revozavoz-sim as a timing lab: clients whose gaps are known, run under
// stalls of the whole tree, one table of cases. Each row runs its clients
// in one simulator run and checks the log: the plan and how the tree was
// held, each stall and resume, that no trigger came while the tree was
// held, and what each client went through.
#include "sim_run.hpp"
#include "stall_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace revozavoz::test;
namespace sim = revozavoz::sim;

struct stall_client {
    std::string name;
    // At least one expiry, and each one during a stall; otherwise none at all.
    bool expires_during_stall = false;
    // Near-miss events of this client, where the row sets a --warn-slack.
    std::optional<std::size_t> near_misses;
};

struct stall_row {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> environment;  // NAME=VALUE for the simulator
    std::string program;                   // run by sh -c; {client} is the client program
    int status;
    std::vector<stall_client> clients;
    const char *method;      // how the tree must be held
    bool reset = false;      // a reset during a stall ends it early, and the run
    bool as_nobody = false;  // the simulator runs as user nobody, without a cgroup of its own
};
void PrintTo(const stall_row &c, std::ostream *out) { *out << c.name; }

// The gaps of a paced client: count of them, each ms apart.
std::string gaps(int count, int ms) {
    std::string text;
    for (int i = 0; i < count; ++i) text += " " + std::to_string(ms);
    return text;
}

// Stalls of 300 ms every second: "fast" (timeout 250 ms, below the stall)
// expires during each stall it meets, wherever in its 100 ms gaps the stall
// begins; "slow" (700 ms) sees a gap of about 400 ms across each, and keeps
// 300 ms of slack for how late it is woken. Both live across two stalls.
const std::string two_clients =
    "{client} paced fast 250" + gaps(22, 100) + " & {client} paced slow 700" + gaps(22, 100) + " & wait";
const std::vector<stall_client> fast_expires_slow_survives{{"fast", true, {}}, {"slow", false, {}}};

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

class TimingLab : public testing::TestWithParam<stall_row> {
protected:
    void SetUp() override {
        REVOZAVOZ_REQUIRE_EMULATOR();
        if (const std::string why = cannot_hold(GetParam().method); !why.empty()) GTEST_SKIP() << why;
        if (GetParam().as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
        if (GetParam().as_nobody && !nobody_can_run({SIM_BINARY, client_program}))
            GTEST_SKIP() << "the build tree is out of reach of user nobody";
    }
};

TEST_P(TimingLab, Row) {
    const stall_row &row = GetParam();
    std::string script = row.program;
    for (std::size_t at; (at = script.find("{client}")) != std::string::npos;) script.replace(at, 8, client_program);
    sim_run run(row.options, {"/bin/sh", "-c", script}, -1, row.environment, row.as_nobody);
    EXPECT_EQ(run.wait(), row.status);
    const std::vector<json> events = run.events();

    const auto plans = run.events("stalls");
    ASSERT_EQ(plans.size(), 1u) << "the plan, once";
    EXPECT_EQ(plans[0].at("method"), row.method);
    // Stalled and resumed alternate; each lasted at least as planned.
    const auto stalled = run.events("stalled"), resumed = run.events("resumed");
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
        // The tree ran again before it was killed.
        const auto killed = run.events("killed");
        ASSERT_FALSE(killed.empty());
        EXPECT_LT(resumed.back().at("t").get<double>(), killed.front().at("t").get<double>());
        EXPECT_EQ(run.events("expired").size(), 1u) << "the reset follows the first";
    }

    for (const stall_client &c : row.clients) {
        std::vector<double> triggers;
        for (const json &e : events)
            if (e.at("event") == "trigger" && e.value("name", "") == c.name) triggers.push_back(e.at("t"));
        ASSERT_GE(triggers.size(), 2u) << c.name;
        // Held still: no trigger during a stall, and the gap across each
        // that the client lived through is at least the stall.
        for (std::size_t i = 0; i < stalled.size(); ++i) {
            const double from = stalled[i].at("t"), to = resumed[i].at("t");
            for (const double t : triggers) EXPECT_FALSE(t > from && t < to) << c.name << " triggered at " << t;
            const auto after = std::find_if(triggers.begin(), triggers.end(), [&](double t) { return t >= to; });
            if (after == triggers.begin() || after == triggers.end()) continue;
            EXPECT_GE(*after - *(after - 1), stalled[i].at("length").get<double>() - 1e-6) << c.name;
        }
        std::size_t expiries = 0;
        for (const json &e : events) {
            if (e.at("event") != "expired" || e.value("name", "") != c.name) continue;
            ++expiries;
            EXPECT_EQ(e.value("during_stall", false), true) << c.name << ": " << e.dump();
        }
        if (c.expires_during_stall) {
            EXPECT_GE(expiries, 1u) << c.name;
        } else {
            EXPECT_EQ(expiries, 0u) << c.name;
        }
        if (c.near_misses) {
            EXPECT_EQ(count(events, "near-miss", c.name), *c.near_misses) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, TimingLab,
    testing::Values(
        stall_row{
            "InTheCgroup2Freezer", {"--stall=1000:300"}, {}, two_clients, 3, fast_expires_slow_survives, "cgroup2"},
        stall_row{"InTheV1Freezer",
                  {"--stall=1000:300"},
                  {"REVOZAVOZ_DEVICE_POLICY=cgroup1"},
                  two_clients,
                  3,
                  fast_expires_slow_survives,
                  "cgroup1"},
        stall_row{"BySignals",
                  {"--stall=1000:300"},
                  {"REVOZAVOZ_STALL_METHOD=signals"},
                  two_clients,
                  3,
                  fast_expires_slow_survives,
                  "signals"},
        stall_row{"WithoutRoot",
                  {"--stall=1000:300"},
                  {},
                  two_clients,
                  3,
                  fast_expires_slow_survives,
                  "signals",
                  false,
                  true},
        // A simulated reset during a stall: the tree runs again
        // before it is killed, and the run ends.
        stall_row{"AResetDuringAStallBySignals",
                  {"--stall=1000:300", "--on-expire=reset"},
                  {"REVOZAVOZ_STALL_METHOD=signals"},
                  two_clients,
                  3,
                  fast_expires_slow_survives,
                  "signals",
                  true},
        stall_row{"AResetDuringAStallInTheV1Freezer",
                  {"--stall=1000:300", "--on-expire=reset"},
                  {"REVOZAVOZ_DEVICE_POLICY=cgroup1"},
                  two_clients,
                  3,
                  fast_expires_slow_survives,
                  "cgroup1",
                  true},
        // Random stalls up to 150 ms: a client at 1000 ms never expires.
        stall_row{"AtRandomFromASeed",
                  {"--stall=random:150", "--seed=7"},
                  {"REVOZAVOZ_STALL_METHOD=signals"},
                  "{client} paced steady 1000" + gaps(25, 100),
                  0,
                  {{"steady", false, {}}},
                  "signals"}),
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
