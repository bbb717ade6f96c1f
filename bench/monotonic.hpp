// One clock for every process of a benchmark run: CLOCK_MONOTONIC in ns.
#pragma once

#include <cerrno>
#include <cstdint>
#include <time.h>

namespace revozavoz_bench {

using ns = std::int64_t;
constexpr ns ms = 1'000'000;

inline ns now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

inline void sleep_until(ns at) {
    const timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

}  // namespace revozavoz_bench
