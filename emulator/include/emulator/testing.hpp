// GoogleTest glue: skip a test with the reason when the emulator cannot run
// here, or fail it when REVOZAVOZ_REQUIRE_EMULATOR=1 (CI sets it).
#pragma once

#include "emulator/device.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace revozavoz::emulator {

// How this target's C library stats and opens the node, as the record shows
// it: 32-bit arm's glibc, with 64-bit times, answers stat() and lstat()
// with statx, and its opens carry the kernel's O_LARGEFILE.
#if defined(__arm__) && defined(__GLIBC__)
inline constexpr bool libc_stats_with_statx = true;
inline constexpr int libc_open_adds = 0400000;
#else
inline constexpr bool libc_stats_with_statx = false;
inline constexpr int libc_open_adds = 0;
#endif
inline const std::string recorded_stat = libc_stats_with_statx ? "statx /dev/watchdog" : "stat /dev/watchdog";
inline const std::string recorded_lstat =
    libc_stats_with_statx ? "statx /dev/watchdog AT_SYMLINK_NOFOLLOW" : "lstat /dev/watchdog";
inline const std::string recorded_open = libc_open_adds != 0 ? "open /dev/watchdog O_RDWR|O_LARGEFILE|O_CLOEXEC"
                                                             : "open /dev/watchdog O_RDWR|O_CLOEXEC";

inline bool emulator_required() {
    // Nothing in a test binary changes its environment.
    const char *value = std::getenv("REVOZAVOZ_REQUIRE_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace revozavoz::emulator

#define REVOZAVOZ_REQUIRE_EMULATOR()                                                            \
    do {                                                                                        \
        const std::string &revozavoz_reason_ = ::revozavoz::emulator::unavailable_reason();     \
        if (!revozavoz_reason_.empty()) {                                                       \
            if (::revozavoz::emulator::emulator_required()) {                                   \
                FAIL() << "the emulator is required here but cannot run: " << revozavoz_reason_; \
            }                                                                                   \
            GTEST_SKIP() << "emulator unavailable: " << revozavoz_reason_;                      \
        }                                                                                       \
    } while (0)
