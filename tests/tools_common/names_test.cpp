/*
 * Checks the text given for signal and errno numbers, both for known values and for those without
 * a name.
 */
#include "common/names.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

using revozavoz::tools::errno_message;
using revozavoz::tools::errno_name;
using revozavoz::tools::signal_name;

// The real-time bounds are known only at run time, so the expected text is computed. If they are
// 34 and 64, the last two cases expect SIGRTMIN+30 and "signal 65".
TEST(SignalNames, NameRealTimeSignalsFromSigrtmin) {
    const struct {
        int signal_number;
        std::string name;
    } cases[] = {
        {.signal_number = SIGABRT, .name = "SIGABRT"},
        {.signal_number = SIGTERM, .name = "SIGTERM"},
        {.signal_number = SIGRTMIN, .name = "SIGRTMIN+0"},
        {.signal_number = SIGRTMIN + 2, .name = "SIGRTMIN+2"},
        {.signal_number = SIGRTMAX, .name = "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
        {.signal_number = SIGRTMAX + 1, .name = "signal " + std::to_string(SIGRTMAX + 1)},
    };
    for (const auto &c : cases) EXPECT_EQ(signal_name(c.signal_number), c.name) << c.signal_number;
}

TEST(ErrnoNames, GiveTheNameAndTheMessageOrTheNumber) {
    EXPECT_EQ(errno_name(EBUSY), "EBUSY");
    EXPECT_EQ(errno_message(EBUSY), "Device or resource busy");
    EXPECT_EQ(errno_name(4000), "4000");
    EXPECT_EQ(errno_message(4000), "Unknown error 4000");
}

}  // namespace
