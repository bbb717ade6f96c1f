// Milliseconds on the monotonic clock, as the bridge's deadlines count them
// (0 meaning "no deadline").
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

namespace revozavoz::cli {

inline constexpr std::int64_t milliseconds_per_second = 1'000;
inline constexpr std::int64_t microseconds_per_millisecond = 1'000;

inline std::int64_t now_ms() {
    constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * milliseconds_per_second + now.tv_nsec / nanoseconds_per_millisecond;
}

// A deadline ms after now that cannot wrap.
inline std::int64_t later_ms(std::int64_t now, std::int64_t ms) {
    return now + std::min<std::int64_t>(ms, INT64_MAX / 4);
}
inline std::int64_t after_ms(std::int64_t ms) { return later_ms(now_ms(), ms); }

// A poll(2) timeout for the time left until deadline (0: none), at most every.
inline int wait_for(std::int64_t deadline, std::int64_t every) {
    if (deadline == 0) return static_cast<int>(std::min<std::int64_t>(every, INT_MAX));
    const std::int64_t left = std::clamp<std::int64_t>(deadline - now_ms(), 0, every);
    return static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
}

}  // namespace revozavoz::cli
