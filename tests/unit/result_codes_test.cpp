// Messages of the result codes and the descriptor behind a handle: answered
// without touching any device, errno or the heap.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace revozavoz::test {
namespace {

// Checks two lookups that must work from their argument alone: a code to its message and a handle
// to its descriptor. Each case makes its call through run in a started session and requires an
// empty system call log, no allocation and errno unchanged. The tables include both ends of the
// int32_t range, where a negation or subtraction could overflow.
struct message_case {
    int32_t code;
    const char *message;
};

// Readable test names: the code, with "minus_" for negative values.
std::string name_of_number(int64_t value) {
    // GoogleTest names may not contain a minus sign, so -6 becomes "minus_6". The int64_t
    // parameter lets INT32_MIN be negated to 2147483648 without overflow.
    return value < 0 ? "minus_" + std::to_string(-value) : std::to_string(value);
}

void PrintTo(const message_case &c, std::ostream *out) { *out << c.code; }

using WatchdogStrerrorOf = on_emulated_device_with<message_case>;

TEST_P(WatchdogStrerrorOf, GivesTheConstantMessageWithoutASystemCall) {
    const auto [code, message] = GetParam();
    const auto call = run(start_session(), [code = code] { return watchdog_strerror(code); });
    const char *text = call.result;
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, message);
    EXPECT_EQ(call.error, emu::errno_before_job);
    EXPECT_EQ(call.calls, std::vector<std::string>{});
    EXPECT_EQ(call.allocations, 0u);
    // The same storage every time, untouched by calls with other codes.
    watchdog_strerror(WATCHDOG_ERR_MISC);
    watchdog_strerror(INT32_MIN);
    // Compares the two pointers, not the text, so a message copied into a different buffer would
    // fail here. The next check covers the text.
    EXPECT_EQ(watchdog_strerror(code), text);
    EXPECT_STREQ(text, message);
}

constexpr const char no_error[] = "No error.";
constexpr const char unknown_error[] = "Unknown error.";

// Positive codes count as success because a registration returns its handle, 1 or more, as the
// result. The values -6 and INT32_MIN match none of the named codes and get the fallback message.
INSTANTIATE_TEST_SUITE_P(
    EveryKindOfCode, WatchdogStrerrorOf,
    ::testing::Values(message_case{WATCHDOG_OK, no_error}, message_case{1, no_error}, message_case{INT32_MAX, no_error},
                      message_case{WATCHDOG_ERR_OPEN,
                                   "Unable to open ZAZ watchdog device. Perhaps already registered."},
                      message_case{WATCHDOG_ERR_BADFD, "A file descriptor is invalid."},
                      message_case{WATCHDOG_ERR_TIMEOUT, "The set timeout is not valid."},
                      message_case{WATCHDOG_ERR_MISC, "Miscellaneous error during operation on a file descriptor."},
                      message_case{WATCHDOG_ERR_NAME, "Name must be a C-String respecting the max length."},
                      message_case{-6, unknown_error}, message_case{INT32_MIN, unknown_error}),
    [](const auto &info) { return name_of_number(info.param.code); });

struct descriptor_case {
    int32_t handle;
    int32_t descriptor;
};

void PrintTo(const descriptor_case &c, std::ostream *out) { *out << c.handle; }

using WatchdogGetFdOf = on_emulated_device_with<descriptor_case>;

// No handle is refused, and errno stays untouched even when the descriptor comes out negative.
TEST_P(WatchdogGetFdOf, IsTheHandleMinusOneWithoutAnyTest) {
    const auto [handle, descriptor] = GetParam();
    const auto call = run(start_session(), [handle = handle] { return watchdog_get_fd(handle); });
    EXPECT_EQ(call.result, descriptor);
    EXPECT_EQ(call.error, emu::errno_before_job);
    EXPECT_EQ(call.calls, std::vector<std::string>{});
    EXPECT_EQ(call.allocations, 0u);
}

// Handle 1 gives descriptor 0, the lowest valid one. INT32_MIN + 1 and INT32_MIN both give
// INT32_MIN, so at that end the handle cannot be worked out from the descriptor.
INSTANTIATE_TEST_SUITE_P(EveryRangeOfHandle, WatchdogGetFdOf,
                         ::testing::Values(descriptor_case{1, 0}, descriptor_case{2, 1},
                                           descriptor_case{INT32_MAX, INT32_MAX - 1},
                                           // Below 1 the result is a negative descriptor, never a result code.
                                           descriptor_case{0, -1}, descriptor_case{-1, -2},
                                           descriptor_case{INT32_MIN + 1, INT32_MIN},
                                           // handle - 1 would overflow here; the result stays negative.
                                           descriptor_case{INT32_MIN, INT32_MIN}),
                         [](const auto &info) { return "handle_" + name_of_number(info.param.handle); });

}  // namespace
}  // namespace revozavoz::test
