#include "stall_plan.hpp"

#include <charconv>
#include <cmath>

namespace revozavoz::sim {

namespace {

// A day at most, in any unit, so that no time point overflows.
constexpr std::chrono::seconds longest_stall_number{86400};
// Random stalls: the gap after each, in multiples of the longest.
constexpr double shortest_gap = 1, longest_gap = 10;

// A positive decimal of units, as a duration; nothing when it is not one.
std::optional<duration> positive_units(std::string_view text, duration unit) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    const double nanoseconds = value * static_cast<double>(unit.count());
    if (nanoseconds > static_cast<double>(duration(longest_stall_number).count())) return std::nullopt;
    const auto length = duration(static_cast<duration::rep>(std::llround(nanoseconds)));
    if (length <= duration::zero()) return std::nullopt;
    return length;
}

}  // namespace

parsed_stalls parse_stalls(std::string_view text, duration unit) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {{}, "expected EVERY:FOR or random:MAX: " + std::string(text)};
    const std::string_view first = text.substr(0, colon), second = text.substr(colon + 1);
    const auto length = positive_units(second, unit);
    if (!length) return {{}, "not a length above 0 (and at most 86400 s): " + std::string(second)};
    if (first == "random") return {{true, {}, *length}, {}};
    const auto every = positive_units(first, unit);
    if (!every) return {{}, "not a period above 0 (and at most 86400 s): " + std::string(first)};
    if (*length >= *every)
        return {{}, "a stall of " + std::string(second) + " must be shorter than its period " + std::string(first)};
    return {{false, *every, *length}, {}};
}

stall_planner::stall_planner(const stall_choice &choice, std::uint64_t seed, time_point start)
    : choice_(choice), engine_(seed), start_(start) {}

double stall_planner::draw() { return static_cast<double>(engine_() >> 11) * 0x1p-53; }

planned_stall stall_planner::next(time_point after) {
    if (!choice_.random) {
        // The first grid point after the start that after has not passed.
        const auto passed = after <= start_ ? 0 : (after - start_ + choice_.every - duration(1)) / choice_.every;
        return {start_ + std::max<duration::rep>(passed, 1) * choice_.every, choice_.length};
    }
    const double gap = shortest_gap + draw() * (longest_gap - shortest_gap);
    // 1 - [0, 1) is (0, 1]: never a stall of no length.
    const double length = 1 - draw();
    const auto scaled = [this](double factor) {
        return std::max(
            duration(1),
            duration(static_cast<duration::rep>(std::llround(factor * static_cast<double>(choice_.length.count())))));
    };
    return {after + scaled(gap), scaled(length)};
}

}  // namespace revozavoz::sim
