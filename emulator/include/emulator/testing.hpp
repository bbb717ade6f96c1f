// GoogleTest glue: skip a test with the reason when the emulator cannot run
// here, or fail it when REVOZAVOZ_REQUIRE_EMULATOR=1 (CI sets it).
#pragma once

#include "emulator/device.hpp"
#include "emulator/target_libc.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace revozavoz::emulator {

inline bool emulator_required() {
    // Nothing in a test binary changes its environment.
    const char *value = std::getenv("REVOZAVOZ_REQUIRE_EMULATOR");  // NOLINT(concurrency-mt-unsafe)
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace revozavoz::emulator

#define REVOZAVOZ_REQUIRE_EMULATOR()                                                             \
    do {                                                                                         \
        const std::string &revozavoz_reason_ = ::revozavoz::emulator::unavailable_reason();      \
        if (!revozavoz_reason_.empty()) {                                                        \
            if (::revozavoz::emulator::emulator_required()) {                                    \
                FAIL() << "the emulator is required here but cannot run: " << revozavoz_reason_; \
            }                                                                                    \
            GTEST_SKIP() << "emulator unavailable: " << revozavoz_reason_;                       \
        }                                                                                        \
    } while (0)
