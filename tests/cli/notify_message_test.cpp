/*
 * Checks the text side of the bridge: how an sd_notify datagram becomes a list of actions, which
 * of its assignments go on to a service manager above, and how text is escaped for the log. The
 * parsing cases send a datagram through parse_notification and compare a compact summary of the
 * actions. The manager's socket is tested against a real datagram socket that is filled, drained
 * and retried in that order, because each stage depends on the state the one before it left.
 */
#include "notify_message.hpp"
#include "names.hpp"
#include "notify_socket.hpp"
#include "tool_runner.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using revozavoz::cli::assignments_for_manager;
using revozavoz::cli::driver_unit;
using revozavoz::cli::escaped;
using revozavoz::cli::is_barrier_only;
using revozavoz::cli::notification_text;
using revozavoz::cli::notify_action;
using revozavoz::cli::parse_notification;
using kind = notify_action::kind;

// "T" trigger, "F" fail now, "S<n>" set_timeout, "O" watchdog off, "P"
// stopping, "M<n>" main pid, "E<n>" extend, "R" ready, "L" reloading,
// "U<text>" status, "N<n>" errno, "X" refused.
std::string summary(std::string_view datagram, const driver_unit &unit = {}) {
    std::string out;
    for (const auto &action : parse_notification(datagram, unit)) {
        // A space goes between actions only, so a datagram with no action gives an empty string.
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
        case kind::error_number: out += 'N' + n; break;
        case kind::refused: out += 'X'; break;
        }
    }
    return out;
}

// A key is used up by its first assignment even when that one means nothing:
// "WATCHDOG=0\nWATCHDOG=1" gives no action. An unknown key is passed over without a trace, while a
// number that cannot be taken is refused with "X".
TEST(NotifyMessage, TranslatesEachAssignmentInOrder) {
    const struct {
        const char *datagram;
        const char *expected;
    } cases[] = {
        {"WATCHDOG=1", "T"},
        {"READY=1\nSTATUS=up\nWATCHDOG=1\n", "R Uup T"},
        {"READY=1\r\nSTATUS=up\r\nWATCHDOG=1\r\n", "R Uup T"},
        // Each key once, the first time it comes.
        {"WATCHDOG=1\nWATCHDOG=1", "T"},
        {"WATCHDOG_USEC=0\nWATCHDOG_USEC=1000000\nWATCHDOG_USEC=0", "O"},
        {"WATCHDOG=0\nWATCHDOG=1", ""},
        {"WATCHDOG=trigger", "F"},
        {"STOPPING=1\nRELOADING=1", "P L"},
        {"STATUS=WATCHDOG=1\nSTATUS=", "UWATCHDOG=1"},
        {"STATUS=", "U"},
        {"ERRNO=5", "N5"},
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
        {"WATCHDOG_USEC=2147482647000000", "S2147482647"},
        {"WATCHDOG_USEC=2147483646000000", "S2147483646"},
        {"WATCHDOG_USEC=0", "O"},
        // At or above the driver's largest timeout, or infinity: none.
        {"WATCHDOG_USEC=2147483646000001", "O"},
        {"WATCHDOG_USEC=2147483647000000", "O"},
        {"WATCHDOG_USEC=9223372036854775807", "O"},
        {"WATCHDOG_USEC=9223372036854775808", "O"},
        {"WATCHDOG_USEC=18446744073709551615", "O"},
        // Nothing that could be taken.
        {"ERRNO=x", "X"},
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

// A unit of 1'000 microseconds rounds up as seconds do: 1500 / 1000 = 1.5 gives 2. The limit is
// counted in units, too: 2147483646 is still set, while 2147483647000 / 1000 = 2147483647 turns
// the watchdog off.
TEST(NotifyMessage, TimeoutsAreInTheDriversUnit) {
    const driver_unit ms{.microseconds = 1'000};
    EXPECT_EQ(summary("WATCHDOG_USEC=1500", ms), "S2");
    EXPECT_EQ(summary("WATCHDOG_USEC=2000000", ms), "S2000");
    EXPECT_EQ(summary("WATCHDOG_USEC=2147483647000", ms), "O");
    EXPECT_EQ(summary("WATCHDOG_USEC=2147483646000", ms), "S2147483646");
}

TEST(NotifyMessage, RefusalNamesTheAssignment) {
    const auto actions = parse_notification("WATCHDOG_USEC=abc");
    // Stops the test here, as actions[0] of an empty list would be undefined behaviour.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_NE(actions[0].text.find("WATCHDOG_USEC=abc"), std::string::npos) << actions[0].text;
}

TEST(NotifyMessage, OneTrailingNulIsAcceptedAndAnyOtherDropsTheDatagram) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NULs: a view made from a plain pointer would end at the first one
    // and hide what is tested.
    const struct {
        std::string_view datagram;
        std::optional<std::string_view> text;
    } cases[] = {
        {"WATCHDOG=1\0"sv, "WATCHDOG=1"sv},
        {"WATCHDOG=1"sv, "WATCHDOG=1"sv},
        {""sv, ""sv},
        {"WATCHDOG=1\0\0"sv, std::nullopt},
        {"STATUS=a\0b\nWATCHDOG=1"sv, std::nullopt},
        {"\0WATCHDOG=1"sv, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(notification_text(c.datagram), c.text) << escaped(c.datagram);
}

TEST(NotifyMessage, LogTextIsEscaped) {
    EXPECT_EQ(escaped("up 3"), "up 3");
    // The backslash is doubled, so that an escaped control byte cannot be confused with a message
    // that contains the characters \x1b.
    EXPECT_EQ(escaped("\x1b[2J\r\n\\"), "\\x1b[2J\\x0d\\x0a\\\\");
    // The length is given because the text has a NUL in the middle. The byte 0xff must come out as
    // two digits, even where char is signed.
    EXPECT_EQ(escaped(std::string_view("a\0\xff", 3)), "a\\x00\\xff");
}

// Heartbeats, WATCHDOG_USEC and MAINPID are left out, as is a READY that is not 1. What remains
// keeps its order, joined by \n with none at the end, and a repeated key counts the first time
// only: STATUS=a goes up, STATUS=b does not.
TEST(NotifyMessage, AManagerAboveIsToldOnlyOfStateChanges) {
    EXPECT_EQ(assignments_for_manager("READY=1\r\nWATCHDOG=1\nSTATUS=up\nMAINPID=7\nSTOPPING=1"),
              "READY=1\nSTATUS=up\nSTOPPING=1");
    EXPECT_EQ(assignments_for_manager("RELOADING=1\nMONOTONIC_USEC=123"), "RELOADING=1\nMONOTONIC_USEC=123");
    EXPECT_EQ(assignments_for_manager("WATCHDOG=1\nWATCHDOG_USEC=5\nREADY=0"), "");
    EXPECT_EQ(assignments_for_manager("EXTEND_TIMEOUT_USEC=5\nERRNO=2\nSTATUS=a\nSTATUS=b"),
              "EXTEND_TIMEOUT_USEC=5\nERRNO=2\nSTATUS=a");
}

TEST(NotifyMessage, ABarrierAloneAsksNothing) {
    EXPECT_TRUE(is_barrier_only("BARRIER=1"));
    EXPECT_TRUE(is_barrier_only("BARRIER=1\r\n"));
    EXPECT_FALSE(is_barrier_only("BARRIER=1\nWATCHDOG=1"));
    EXPECT_FALSE(is_barrier_only(""));
}

TEST(ManagerSocket, AFullSocketKeepsStateChangesAndTheLatestStatusWithoutWaiting) {
    using revozavoz::cli::manager_socket;
    using outcome = manager_socket::outcome;
    char dir[] = "/tmp/revozavoz-manager-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/notify";
    const int manager = cli_test::bound_datagram_socket(path);
    ASSERT_GE(manager, 0);
    // Takes what is waiting, one string per datagram. recv gets no flags, so the loop ends only if
    // the socket itself refuses to block once it is empty.
    const auto take = [&] {
        std::vector<std::string> told;
        std::array<char, 256> data{};
        for (ssize_t got; (got = recv(manager, data.data(), data.size(), 0)) >= 0;)
            told.emplace_back(data.data(), static_cast<std::size_t>(got));
        return told;
    };
    {
        cli_test::scoped_environment above(std::map<std::string, const char *>{{"NOTIFY_SOCKET", path.c_str()}});
        manager_socket up;
        std::string problem;
        ASSERT_TRUE(up.open_from_environment(problem)) << problem;
        // Filled until it would block: each tell returns at once.
        unsigned sent = 0;
        while (up.tell("STATUS=filler " + std::to_string(sent)) == outcome::sent) ++sent;
        ASSERT_GT(sent, 0U);
        // The filler that did not fit is already kept as the latest status; STATUS=a, b and c
        // replace it in turn, so it does not turn up at the end.
        EXPECT_TRUE(up.backlogged());
        for (const char *text : {"READY=1\nSTATUS=a", "STATUS=b", "EXTEND_TIMEOUT_USEC=1", "STOPPING=1",
                                 "EXTEND_TIMEOUT_USEC=2", "STATUS=c"})
            EXPECT_EQ(up.tell(text), outcome::kept) << text;
        const std::vector<std::string> filled = take();
        EXPECT_EQ(filled.size(), sent);
        EXPECT_EQ(up.retry(), outcome::sent);
        EXPECT_FALSE(up.backlogged());
        // Assignments kept from one datagram go out separately: READY=1 arrives without its
        // STATUS=a, which b and then c replaced. EXTEND_TIMEOUT_USEC=2 replaces 1 and comes after
        // STOPPING=1.
        EXPECT_EQ(take(), (std::vector<std::string>{"READY=1", "STOPPING=1", "EXTEND_TIMEOUT_USEC=2", "STATUS=c"}));
    }
    close(manager);
    // The socket file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Names, SignalsAndSubcommands) {
    using revozavoz::cli::nearest;
    using revozavoz::cli::parse_signal;
    EXPECT_EQ(parse_signal("ABRT"), SIGABRT);
    EXPECT_EQ(parse_signal("SIGUSR2"), SIGUSR2);
    EXPECT_EQ(parse_signal("15"), SIGTERM);
    // KILL, STOP and 9 cannot be caught or ignored; names must be in capitals, SIG alone names
    // nothing, and 65 lies above Linux's highest signal, 64.
    for (const char *bad : {"KILL", "SIGSTOP", "9", "0", "", "abrt", "SIG", "65"})
        EXPECT_EQ(parse_signal(bad), std::nullopt) << bad;
    const std::vector<std::string> subcommands{"init-start", "init-done", "announce", "strerror", "check", "run"};
    // init-stat lacks one letter of init-start but is four changes away from init-done; strerr
    // lacks two letters of strerror.
    EXPECT_EQ(nearest("init-stat", subcommands), "init-start");
    EXPECT_EQ(nearest("init-don", subcommands), "init-done");
    EXPECT_EQ(nearest("chek", subcommands), "check");
    EXPECT_EQ(nearest("strerr", subcommands), "strerror");
}

}  // namespace
