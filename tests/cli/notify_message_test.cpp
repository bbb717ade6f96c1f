#include "notify_message.hpp"
#include "names.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace {

using revozavoz::cli::assignments_for_manager;
using revozavoz::cli::is_barrier_only;
using revozavoz::cli::notify_action;
using revozavoz::cli::parse_notification;
using kind = notify_action::kind;

// "T" trigger, "F" fail now, "S<n>" set_timeout, "O" watchdog off, "P"
// stopping, "M<n>" main pid, "E<n>" extend, "R" ready, "L" reloading,
// "U<text>" status, "X" refused.
std::string summary(std::string_view datagram) {
    std::string out;
    for (const auto &action : parse_notification(datagram)) {
        if (!out.empty()) out += ' ';
        const std::string n = std::to_string(action.number);
        switch (action.what) {
        case kind::trigger: out += 'T'; break;
        case kind::fail_now: out += 'F'; break;
        case kind::set_timeout: out += 'S' + n; break;
        case kind::watchdog_off: out += 'O'; break;
        case kind::stopping: out += 'P'; break;
        case kind::main_pid: out += 'M' + n; break;
        case kind::extend_timeout: out += 'E' + n; break;
        case kind::ready: out += 'R'; break;
        case kind::reloading: out += 'L'; break;
        case kind::status: out += 'U' + action.text; break;
        case kind::refused: out += 'X'; break;
        }
    }
    return out;
}

TEST(NotifyMessage, TranslatesEachAssignmentInOrder) {
    const struct {
        const char *datagram;
        const char *expected;
    } cases[] = {
        {"WATCHDOG=1", "T"},
        {"READY=1\nSTATUS=up\nWATCHDOG=1\n", "R Uup T"},
        {"READY=1\r\nSTATUS=up\r\nWATCHDOG=1\r\n", "R Uup T"},
        {"WATCHDOG=1\nWATCHDOG=1", "T T"},
        {"WATCHDOG=trigger", "F"},
        {"STOPPING=1\nRELOADING=1", "P L"},
        {"STATUS=WATCHDOG=1\nSTATUS=", "UWATCHDOG=1 U"},
        {"WATCHDOG=0\nREADY=0\nwatchdog=1\n WATCHDOG=1\nWATCHDOG=1\r\r\nFDSTORE=1\nBARRIER=1", ""},
        {"\n\nWATCHDOG=1\n\n", "T"},
        {"MAINPID=42", "M42"},
        {"MAINPID=2147483647", "M2147483647"},
        {"EXTEND_TIMEOUT_USEC=9223372036854775807", "E9223372036854775807"},
        // Microseconds round up to whole seconds, in 64 bits.
        {"WATCHDOG_USEC=1", "S1"},
        {"WATCHDOG_USEC=1000000", "S1"},
        {"WATCHDOG_USEC=1000001", "S2"},
        {"WATCHDOG_USEC=2147000000", "S2147"},
        {"WATCHDOG_USEC=2148000000", "S2148"},
        {"WATCHDOG_USEC=2147483647000000", "S2147483647"},
        {"WATCHDOG_USEC=0", "O"},
        // Nothing that could be taken.
        {"WATCHDOG_USEC=2147483647000001", "X"},
        {"WATCHDOG_USEC=9223372036854775807", "X"},
        {"WATCHDOG_USEC=", "X"},
        {"WATCHDOG_USEC=5s", "X"},
        {"WATCHDOG_USEC=-5", "X"},
        {"WATCHDOG_USEC=99999999999999999999", "X"},
        {"MAINPID=0", "X"},
        {"MAINPID=-1", "X"},
        {"MAINPID=2147483648", "X"},
        {"EXTEND_TIMEOUT_USEC=x", "X"},
    };
    for (const auto &c : cases) EXPECT_EQ(summary(c.datagram), c.expected) << '"' << c.datagram << '"';
}

TEST(NotifyMessage, RefusalNamesTheAssignment) {
    const auto actions = parse_notification("WATCHDOG_USEC=abc");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_NE(actions[0].text.find("WATCHDOG_USEC=abc"), std::string::npos) << actions[0].text;
}

TEST(NotifyMessage, NulBytesDoNotEndTheDatagram) { EXPECT_EQ(summary(std::string_view("X=\0\nWATCHDOG=1", 14)), "T"); }

TEST(NotifyMessage, AManagerAboveIsToldOnlyOfStateChanges) {
    EXPECT_EQ(assignments_for_manager("READY=1\r\nWATCHDOG=1\nSTATUS=up\nMAINPID=7\nSTOPPING=1"),
              "READY=1\nSTATUS=up\nSTOPPING=1");
    EXPECT_EQ(assignments_for_manager("RELOADING=1\nMONOTONIC_USEC=123"), "RELOADING=1\nMONOTONIC_USEC=123");
    EXPECT_EQ(assignments_for_manager("WATCHDOG=1\nWATCHDOG_USEC=5\nREADY=0"), "");
}

TEST(NotifyMessage, ABarrierAloneAsksNothing) {
    EXPECT_TRUE(is_barrier_only("BARRIER=1"));
    EXPECT_TRUE(is_barrier_only("BARRIER=1\r\n"));
    EXPECT_FALSE(is_barrier_only("BARRIER=1\nWATCHDOG=1"));
    EXPECT_FALSE(is_barrier_only(""));
}

TEST(Names, SignalsAndSubcommands) {
    using revozavoz::cli::nearest;
    using revozavoz::cli::parse_signal;
    EXPECT_EQ(parse_signal("ABRT"), SIGABRT);
    EXPECT_EQ(parse_signal("SIGUSR2"), SIGUSR2);
    EXPECT_EQ(parse_signal("15"), SIGTERM);
    for (const char *bad : {"KILL", "SIGSTOP", "9", "0", "", "abrt", "SIG", "65"})
        EXPECT_EQ(parse_signal(bad), std::nullopt) << bad;
    const std::vector<std::string> subcommands{"init-start", "init-done", "announce", "strerror", "check", "run"};
    EXPECT_EQ(nearest("init-stat", subcommands), "init-start");
    EXPECT_EQ(nearest("init-don", subcommands), "init-done");
    EXPECT_EQ(nearest("chek", subcommands), "check");
    EXPECT_EQ(nearest("strerr", subcommands), "strerror");
}

}  // namespace
