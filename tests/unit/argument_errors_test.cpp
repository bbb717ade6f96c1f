// Refused arguments: every operation answers with its code before any system
// call, and errno is left as the caller had it.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

namespace revozavoz::test {
namespace {

// One byte past the limit, the shortest name that is too long. It lives at namespace scope so that
// the lambdas below can use it without a capture.
const std::string overlong_name(WATCHDOG_NAME_MAX + 1, 'n');

// One refused call and the code it must return. The same test body runs for each operation, so a
// new refusal needs only another entry in a list below.
struct argument_case {
    // Keep labels to letters, digits and underscores, and unique within a list, as gtest requires
    // of the names of parameterised tests.
    const char *label;
    // A plain function pointer accepts only lambdas without captures, so each case writes its
    // arguments as constants or takes them from namespace scope.
    int32_t (*call)();
    int32_t expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// argument_case. Without it a failure would show the struct as raw bytes.
void PrintTo(const argument_case &c, std::ostream *out) { *out << c.label; }

using RefusedArgument = on_emulated_device_with<argument_case>;

// The checks are EXPECT, not ASSERT, so one run shows every way in which a refusal left a trace: a
// wrong code, a changed errno, a system call, an allocation or a connection.
TEST_P(RefusedArgument, GivesItsCodeBeforeAnySystemCall) {
    auto &device = start_session();
    const auto call = run(device, GetParam().call);
    EXPECT_EQ(call.result, GetParam().expected);
    // Compared with the value errno is expected to hold before the job, so an operation that sets
    // errno along with its code fails here.
    EXPECT_EQ(call.error, emu::errno_before_job);
    // Compared with an empty list rather than by size, so that a failure prints the calls that
    // were made.
    EXPECT_EQ(call.calls, std::vector<std::string>{});
    // Holds for the overlong name too: it has to be refused without first being copied to the
    // heap.
    EXPECT_EQ(call.allocations, 0u);
    // Asked of the device itself, not of the record of the call, so it covers the whole session up
    // to this point.
    EXPECT_EQ(device.connections(), 0u);
}

// The two ends of the negative range. Zero is not listed as refused here, whereas TimeoutBelowOne
// below does list it for watchdog_settimeout.
INSTANTIATE_TEST_SUITE_P(StartUpNumber, RefusedArgument,
                         ::testing::Values(argument_case{"minus_one", [] { return watchdog_init_start(-1); },
                                                         WATCHDOG_ERR_TIMEOUT},
                                           argument_case{"most_negative", [] { return watchdog_init_start(INT32_MIN); },
                                                         WATCHDOG_ERR_TIMEOUT}),
                         label_of_case{});

// Both kinds of bad name share one code. The null case also requires that the pointer is checked
// before any byte of the name is read.
INSTANTIATE_TEST_SUITE_P(
    RegisterName, RefusedArgument,
    ::testing::Values(argument_case{"null", [] { return watchdog_register(nullptr); }, WATCHDOG_ERR_NAME},
                      argument_case{"65_bytes", [] { return watchdog_register(overlong_name.c_str()); },
                                    WATCHDOG_ERR_NAME}),
    label_of_case{});

// Every handle below 1 is refused by every operation that takes one.
INSTANTIATE_TEST_SUITE_P(
    HandleBelowOne, RefusedArgument,
    ::testing::Values(
        argument_case{"release_0", [] { return watchdog_release(0); }, WATCHDOG_ERR_BADFD},
        argument_case{"release_minus_1", [] { return watchdog_release(-1); }, WATCHDOG_ERR_BADFD},
        argument_case{"release_most_negative", [] { return watchdog_release(INT32_MIN); }, WATCHDOG_ERR_BADFD},
        argument_case{"trigger_0", [] { return watchdog_trigger(0); }, WATCHDOG_ERR_BADFD},
        argument_case{"trigger_minus_1", [] { return watchdog_trigger(-1); }, WATCHDOG_ERR_BADFD},
        argument_case{"trigger_most_negative", [] { return watchdog_trigger(INT32_MIN); }, WATCHDOG_ERR_BADFD},
        argument_case{"settimeout_0", [] { return watchdog_settimeout(0, 30); }, WATCHDOG_ERR_BADFD},
        argument_case{"settimeout_minus_1", [] { return watchdog_settimeout(-1, 30); }, WATCHDOG_ERR_BADFD},
        argument_case{"settimeout_most_negative", [] { return watchdog_settimeout(INT32_MIN, 30); },
                      WATCHDOG_ERR_BADFD},
        // The handle is judged before the timeout.
        argument_case{"settimeout_0_timeout_0", [] { return watchdog_settimeout(0, 0); }, WATCHDOG_ERR_BADFD},
        argument_case{"settimeout_0_timeout_negative", [] { return watchdog_settimeout(0, -1); }, WATCHDOG_ERR_BADFD},
        argument_case{"wait_0", [] { return watchdog_wait(0); }, WATCHDOG_ERR_BADFD},
        argument_case{"wait_minus_1", [] { return watchdog_wait(-1); }, WATCHDOG_ERR_BADFD},
        argument_case{"wait_most_negative", [] { return watchdog_wait(INT32_MIN); }, WATCHDOG_ERR_BADFD},
        argument_case{"poll_0", [] { return watchdog_poll(0); }, WATCHDOG_ERR_BADFD},
        argument_case{"poll_minus_1", [] { return watchdog_poll(-1); }, WATCHDOG_ERR_BADFD},
        argument_case{"poll_most_negative", [] { return watchdog_poll(INT32_MIN); }, WATCHDOG_ERR_BADFD}),
    label_of_case{});

// A handle that could be valid: the timeout is refused before its descriptor is used.
INSTANTIATE_TEST_SUITE_P(
    TimeoutBelowOne, RefusedArgument,
    ::testing::Values(argument_case{"zero", [] { return watchdog_settimeout(1, 0); }, WATCHDOG_ERR_TIMEOUT},
                      argument_case{"minus_one", [] { return watchdog_settimeout(1, -1); }, WATCHDOG_ERR_TIMEOUT},
                      argument_case{"most_negative", [] { return watchdog_settimeout(INT32_MAX, INT32_MIN); },
                                    WATCHDOG_ERR_TIMEOUT}),
    label_of_case{});

// The timeout is judged first, then the name.
INSTANTIATE_TEST_SUITE_P(
    Announce, RefusedArgument,
    ::testing::Values(
        argument_case{"null_name_negative_timeout", [] { return watchdog_announce(nullptr, -1); },
                      WATCHDOG_ERR_TIMEOUT},
        argument_case{"long_name_most_negative_timeout",
                      [] { return watchdog_announce(overlong_name.c_str(), INT32_MIN); }, WATCHDOG_ERR_TIMEOUT},
        argument_case{"good_name_negative_timeout", [] { return watchdog_announce("sensor", -1); },
                      WATCHDOG_ERR_TIMEOUT},
        argument_case{"null_name_timeout_0", [] { return watchdog_announce(nullptr, 0); }, WATCHDOG_ERR_NAME},
        argument_case{"65_bytes_timeout_30", [] { return watchdog_announce(overlong_name.c_str(), 30); },
                      WATCHDOG_ERR_NAME}),
    label_of_case{});

}  // namespace
}  // namespace revozavoz::test
