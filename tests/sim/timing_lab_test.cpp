// revozavoz-sim as a timing lab: clients whose gaps are known, run through
// the real library, and what the JSON log and the exit status say about how
// close each came to its timeout. A gap is measured between the times the
// simulator served the calls, and a client that runs late only lengthens
// it: each row asserts what holds however late, never how fast.
#include "sim_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace revozavoz::test;

// What the client line and the near-miss lines of one client must show.
struct client_expectation {
    std::string name;
    std::size_t near_misses_at_least = 0;
    std::size_t near_misses_at_most = 0;
    double least_slack_above = 0;  // seconds
    double least_slack_at_most = 0;
    double gap_max_at_least = 0;
};

struct lab_row {
    const char *name;
    std::vector<std::string> options;  // besides --json --unit=ms --log
    std::vector<std::string> program;  // sim_client's arguments
    int status;
    std::vector<client_expectation> clients;
};
void PrintTo(const lab_row &row, std::ostream *out) { *out << row.name; }

// The log's numbers have six decimals.
constexpr double rounding = 2e-6;

class TimingLab : public SimTest, public testing::WithParamInterface<lab_row> {};

TEST_P(TimingLab, ShowsHowCloseEachClientCameToItsTimeout) {
    const lab_row &row = GetParam();
    sim_run run(row.options, client(row.program));
    EXPECT_EQ(run.wait(), row.status);
    const auto events = run.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "exit");
    std::map<std::string, json> lines;
    for (const json &c : run.events("client")) lines[c["name"]] = c;
    std::size_t near_misses = 0;
    for (const client_expectation &expected : row.clients) {
        SCOPED_TRACE(expected.name);
        ASSERT_TRUE(lines.contains(expected.name));
        const json &c = lines[expected.name];
        const std::size_t misses = c["near_misses"];
        EXPECT_GE(misses, expected.near_misses_at_least);
        EXPECT_LE(misses, expected.near_misses_at_most);
        EXPECT_EQ(count(events, "near-miss", expected.name), misses);
        near_misses += misses;
        const double least = c["least_slack"];
        EXPECT_GT(least, expected.least_slack_above);
        EXPECT_LE(least, expected.least_slack_at_most + rounding);
        EXPECT_LE(c["gap_p50"].get<double>(), c["gap_p99"].get<double>() + rounding);
        EXPECT_LE(c["gap_p99"].get<double>(), c["gap_max"].get<double>() + rounding);
        EXPECT_GE(c["gap_max"].get<double>(), expected.gap_max_at_least - rounding);
        // Each near miss is a gap and what it left of the same timeout.
        for (const json &e : run.events("near-miss")) {
            if (e["name"] != expected.name) continue;
            const double gap = e["gap"], slack = e["slack"], fraction = e["fraction"];
            const double timeout = gap + slack;
            EXPECT_NEAR(fraction, slack / timeout, rounding);
            EXPECT_GE(slack, least - rounding);
        }
    }
    EXPECT_EQ(events.back()["near_misses"], near_misses);
}

INSTANTIATE_TEST_SUITE_P(Rows, TimingLab,
                         testing::Values(
                             // 340 of 400 ms leaves at most 60 ms: below a quarter, so the gate fails.
                             lab_row{"near_miss_fails_the_gate",
                                     {"--warn-slack=0.25", "--fail-slack=0.25"},
                                     {"paced", "tight", "400", "100", "100", "340", "100"},
                                     4,
                                     {{"tight", 1, 4, 0, 0.060, 0.340}}},
                             lab_row{"near_miss_warns_without_the_gate",
                                     {"--warn-slack=0.25"},
                                     {"paced", "tight", "400", "100", "100", "340", "100"},
                                     0,
                                     {{"tight", 1, 4, 0, 0.060, 0.340}}},
                             // Gaps of 100 ms, far inside the timeout however late they come.
                             lab_row{"steady_passes_the_gate",
                                     {"--warn-slack=0.25", "--fail-slack=0.25"},
                                     {"paced", "steady", "2000", "100", "100", "100", "100"},
                                     0,
                                     {{"steady", 0, 0, 0.5, 1.900, 0.100}}}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
