// What the queue proves about when calls were made: the bound that keeps a
// trigger which waited in the queue from being judged after its deadline.
#include "arrival_bound.hpp"

#include <gtest/gtest.h>

namespace sim = revozavoz::sim;

namespace {

using ms = std::chrono::milliseconds;

class Arrivals : public testing::Test {
protected:
    sim::time_point at(int n) const { return t0 + ms(n); }
    sim::time_point t0 = sim::clock::now();
    sim::arrival_bound bound{t0};
};

TEST_F(Arrivals, AThreadsNextCallProvesEverythingBeforeItsLastWasServed) {
    EXPECT_EQ(bound.call(1, at(10)), ms(10));  // made at any time since the start
    EXPECT_EQ(bound.call(2, at(20)), ms(20));
    EXPECT_EQ(bound.settled(), t0);            // first calls prove nothing
    EXPECT_EQ(bound.call(1, at(30)), ms(20));  // made after its first was served at 10
    EXPECT_EQ(bound.settled(), at(10));
    EXPECT_EQ(bound.call(2, at(31)), ms(11));
    EXPECT_EQ(bound.settled(), at(20));
}

TEST_F(Arrivals, AnEmptyQueueProvesItsTimeAndNothingGoesBack) {
    bound.empty_at(at(50));
    EXPECT_EQ(bound.call(1, at(51)), ms(1));
    bound.empty_at(at(40));  // an older look proves less
    EXPECT_EQ(bound.settled(), at(50));
    EXPECT_EQ(bound.call(1, at(60)), ms(9));  // its last call, at 51, is the better proof
    EXPECT_EQ(bound.settled(), at(51));
}

}  // namespace
