#include "notify_message.hpp"

#include <gtest/gtest.h>

namespace {

using revozavoz::cli::notify_action;
using revozavoz::cli::parse_notification;
using kind = notify_action::kind;

// "T" trigger, "R" ready, "S<n>" set_timeout, "X" refused.
std::string summary(std::string_view datagram) {
    std::string out;
    for (const auto &action : parse_notification(datagram)) {
        if (!out.empty()) out += ' ';
        switch (action.what) {
        case kind::trigger: out += 'T'; break;
        case kind::ready: out += 'R'; break;
        case kind::set_timeout: out += 'S' + std::to_string(action.seconds); break;
        case kind::refused: out += 'X'; break;
        }
    }
    return out;
}

TEST(NotifyMessage, TranslatesEachWatchdogAssignmentInOrder) {
    const struct {
        const char *datagram;
        const char *expected;
    } cases[] = {
        {"WATCHDOG=1", "T"},
        {"READY=1\nSTATUS=up\nWATCHDOG=1\n", "R T"},
        {"WATCHDOG=1\nWATCHDOG=1", "T T"},
        {"MAINPID=42\nSTATUS=WATCHDOG=1", ""},
        {"WATCHDOG=trigger\nWATCHDOG=0\nREADY=0\nwatchdog=1\n WATCHDOG=1", ""},
        {"\n\nWATCHDOG=1\n\n", "T"},
        // Microseconds round up to whole seconds.
        {"WATCHDOG_USEC=1", "S1"},
        {"WATCHDOG_USEC=1000000", "S1"},
        {"WATCHDOG_USEC=1000001", "S2"},
        {"WATCHDOG_USEC=30000000\nWATCHDOG=1", "S30 T"},
        {"WATCHDOG_USEC=2147483647000000", "S2147483647"},
        // Nothing the library could take.
        {"WATCHDOG_USEC=0", "X"},
        {"WATCHDOG_USEC=2147483647000001", "X"},
        {"WATCHDOG_USEC=", "X"},
        {"WATCHDOG_USEC=5s", "X"},
        {"WATCHDOG_USEC=-5", "X"},
        {"WATCHDOG_USEC=99999999999999999999", "X"},
    };
    for (const auto &c : cases) EXPECT_EQ(summary(c.datagram), c.expected) << '"' << c.datagram << '"';
}

TEST(NotifyMessage, RefusalNamesTheAssignment) {
    const auto actions = parse_notification("WATCHDOG_USEC=abc");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_NE(actions[0].text.find("WATCHDOG_USEC=abc"), std::string::npos) << actions[0].text;
}

TEST(NotifyMessage, NulBytesDoNotEndTheDatagram) {
    EXPECT_EQ(summary(std::string_view("X=\0\nWATCHDOG=1", 14)), "T");
}

}  // namespace
