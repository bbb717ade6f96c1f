// The histogram's percentiles against an exact sort of the same gaps.
#include "gap_histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

namespace sim = revozavoz::sim;

namespace {

using std::chrono::nanoseconds;

// The function draws one gap in nanoseconds from the generator it is given, so all gaps of a case
// come from one random sequence.
struct distribution {
    const char *name;
    std::size_t count;
    std::function<double(std::mt19937_64 &)> ns;  // one gap
};
// GoogleTest finds this by argument lookup and prints the name of the case in its messages instead
// of the raw bytes of the struct.
void PrintTo(const distribution &d, std::ostream *out) { *out << d.name; }

class Histogram : public testing::TestWithParam<distribution> {};

TEST_P(Histogram, PercentilesAreWithinItsResolutionOfTheExactOnes) {
    std::mt19937_64 random(42);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same gaps on every run
    std::vector<sim::duration> gaps(GetParam().count);
    for (auto &gap : gaps) gap = nanoseconds(static_cast<std::int64_t>(GetParam().ns(random)));
    sim::gap_histogram h;
    for (const auto gap : gaps) h.add(gap);
    // Sorted only after the gaps were added, so the histogram saw them in the order they were
    // drawn.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_EQ(h.count(), gaps.size());
    EXPECT_EQ(h.max(), gaps.back());
    for (const unsigned percent : {1u, 50u, 90u, 99u, 100u}) {
        // The nearest rank, rounded up and counted from 1: for 5000 gaps p99 is the 4950th, at
        // index 4949. With a single gap each percentile is that gap.
        const std::size_t rank = std::max<std::size_t>(1, (gaps.size() * percent + 99) / 100);
        const auto exact = static_cast<double>(gaps[rank - 1].count());
        // The error may grow with the value, but a microsecond is always allowed, since a relative
        // bound would shrink to nothing for gaps near zero.
        const double allowed = std::max(exact * sim::gap_histogram::resolution, 1000.0);
        EXPECT_NEAR(static_cast<double>(h.percentile(percent).count()), exact, allowed) << "p" << percent;
    }
}

double uniform(std::mt19937_64 &r, double low, double high) { return std::uniform_real_distribution(low, high)(r); }

INSTANTIATE_TEST_SUITE_P(
    Distributions, Histogram,
    testing::Values(distribution{"one", 1, [](auto &) { return 340e6; }},
                    distribution{"constant", 10000, [](auto &) { return 100e6; }},
                    distribution{"uniform", 100000, [](auto &r) { return uniform(r, 0, 1e9); }},
                    distribution{"below_a_millisecond", 5000, [](auto &r) { return uniform(r, 0, 1e6); }},
                    // From a microsecond to the longest timeout (2^31 s).
                    distribution{"many_decades", 50000, [](auto &r) { return std::exp2(uniform(r, 10, 60.8)); }},
                    // Steady, now and then late: the tail must not vanish into the bulk.
                    distribution{
                        "rare_late", 100000,
                        [](auto &r) { return r() % 100 == 0 ? uniform(r, 330e6, 350e6) : uniform(r, 99e6, 101e6); }}),
    [](const auto &info) { return info.param.name; });

TEST(HistogramSize, IsFixedAndSmall) {
    EXPECT_LE(sizeof(sim::gap_histogram), 48u * 1024);
    // An empty histogram answers with a zero duration.
    EXPECT_EQ(sim::gap_histogram{}.percentile(50), sim::duration{}) << "no gap yet";
}

}  // namespace
