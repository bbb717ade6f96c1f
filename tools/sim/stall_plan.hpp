// When the program tree is held still (--stall), as an overloaded or
// swapping board would hold it. Pure: time is an argument.
//
// EVERY:FOR holds it for FOR once every EVERY, the first EVERY after the
// start. random:MAX draws the stalls from a seed: each one's length is
// uniform in (0, MAX], the gap from the end of one to the start of the next
// uniform in [MAX, 10 MAX). The draws are a fixed formula over
// std::mt19937_64, whose sequence the standard fixes, so a seed gives the
// same gaps and lengths with any standard library.
#pragma once

#include "events.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace revozavoz::sim {

struct stall_choice {
    bool random = false;
    duration every{};   // fixed: from the start of one stall to the next
    duration length{};  // fixed: each one's; random: the longest
};

// From the text of --stall in the given unit; error names what is wrong.
struct parsed_stalls {
    stall_choice choice;
    std::string error;
};
parsed_stalls parse_stalls(std::string_view text, duration unit);

struct planned_stall {
    time_point at;
    duration length;
};

class stall_planner {
public:
    stall_planner(const stall_choice &choice, std::uint64_t seed, time_point start);
    // The next stall, which starts no earlier than after (where the one
    // before ended). Fixed stalls keep their places on the grid and skip
    // one that after has passed.
    planned_stall next(time_point after);

private:
    // Uniform in [0, 1), from the top 53 bits of one draw.
    double draw();

    stall_choice choice_;
    std::mt19937_64 engine_;
    time_point start_;
};

}  // namespace revozavoz::sim
