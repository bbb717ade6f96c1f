// The plan of --stall, with time as an argument: where fixed stalls fall,
// what a seed draws, and which texts are refused.
#include "stall_plan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sim = revozavoz::sim;

namespace {

using ms = std::chrono::milliseconds;

TEST(StallPlan, FixedStallsKeepTheirPlacesOnTheGridAndSkipOnesPassed) {
    const sim::time_point t0{std::chrono::seconds(100)};
    sim::stall_planner plan({false, ms(1000), ms(300)}, 0, t0);
    struct step {
        int after_ms;
        int at_ms;
    };
    // The first one period after the start; one that ended late pushes the
    // next to the grid point after it, never off the grid.
    for (const step s : {step{0, 1000}, step{1300, 2000}, step{2000, 2000}, step{2001, 3000}, step{4700, 5000}}) {
        const sim::planned_stall next = plan.next(t0 + ms(s.after_ms));
        EXPECT_EQ(next.at, t0 + ms(s.at_ms)) << "after " << s.after_ms;
        EXPECT_EQ(next.length, ms(300));
    }
}

std::vector<sim::planned_stall> random_plan(std::uint64_t seed, int count) {
    const sim::time_point t0{std::chrono::seconds(100)};
    sim::stall_planner plan({true, {}, ms(200)}, seed, t0);
    std::vector<sim::planned_stall> stalls;
    sim::time_point after = t0;
    for (int i = 0; i < count; ++i) {
        stalls.push_back(plan.next(after));
        after = stalls.back().at + stalls.back().length;
    }
    return stalls;
}

TEST(StallPlan, ASeedReplaysTheSameRandomStallsWithinTheirBounds) {
    const auto first = random_plan(42, 200), again = random_plan(42, 200), other = random_plan(43, 200);
    sim::time_point ended{std::chrono::seconds(100)};
    bool differs = false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].at, again[i].at);
        EXPECT_EQ(first[i].length, again[i].length);
        differs = differs || first[i].length != other[i].length;
        EXPECT_GT(first[i].length, sim::duration::zero());
        EXPECT_LE(first[i].length, ms(200));
        EXPECT_GE(first[i].at - ended, ms(200));
        EXPECT_LE(first[i].at - ended, ms(2000));
        ended = first[i].at + first[i].length;
    }
    EXPECT_TRUE(differs) << "another seed, other stalls";
}

// The formula is fixed over the engine's fixed sequence (its first draw from
// the default seed, 14514284786278117030, gives the first gap): these hold
// with any standard library, so a seed printed on one machine replays on another.
TEST(StallPlan, TheDrawsAreTheSameOnEveryStandardLibrary) {
    const auto stalls = random_plan(5489, 2);
    const sim::time_point t0{std::chrono::seconds(100)};
    EXPECT_EQ(stalls[0].at - t0, sim::duration(1'616'277'719));
    EXPECT_EQ(stalls[0].length, sim::duration(149'903'932));
}

TEST(StallPlan, TextsInTheUnitWithDecimals) {
    const auto fixed = sim::parse_stalls("1000:300", ms(1));
    EXPECT_TRUE(fixed.error.empty()) << fixed.error;
    EXPECT_FALSE(fixed.choice.random);
    EXPECT_EQ(fixed.choice.every, ms(1000));
    EXPECT_EQ(fixed.choice.length, ms(300));
    const auto seconds = sim::parse_stalls("1.5:0.25", std::chrono::seconds(1));
    EXPECT_EQ(seconds.choice.every, ms(1500));
    EXPECT_EQ(seconds.choice.length, ms(250));
    const auto random = sim::parse_stalls("random:0.5", std::chrono::seconds(1));
    EXPECT_TRUE(random.choice.random);
    EXPECT_EQ(random.choice.length, ms(500));
}

class BadStall : public testing::TestWithParam<const char *> {};

TEST_P(BadStall, IsRefusedWithAReason) {
    EXPECT_FALSE(sim::parse_stalls(GetParam(), ms(1)).error.empty()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStall,
                         testing::Values("", "1000", "1000:", ":300", "300:300", "300:1000", "0:0", "1000:0",
                                         "-1000:300", "1000:-3", "1000:3x", "x:3", "random:", "random:0", "random:-5",
                                         "nan:1", "inf:1", "1e12:1", "100000000:1", "1000:300:5"));

}  // namespace
