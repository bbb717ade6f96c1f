/*
 * Turns the text of a notification into typed actions for the bridge, and picks out the lines that
 * go on to the manager. A raw datagram first passes notification_text, which settles NUL bytes.
 * The parser, the manager's filter and the barrier test then all split the text through
 * each_assignment, so they agree on what a line is and which of several equal keys counts. Numbers
 * are checked and brought into range here, and a bad one becomes a refused action that carries its
 * reason.
 */
#include "notify_message.hpp"

#include "strict_number.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace revozavoz::cli {

namespace {

constexpr std::uint64_t infinity = std::numeric_limits<std::uint64_t>::max();

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Calls take(key, value, assignment) for each line with a key not seen
// before in text, without its line end.
template <class Take>
void each_assignment(std::string_view text, Take take) {
    // The first line of a key wins even if its value is of no use: in "WATCHDOG=x", then
    // "WATCHDOG=1", the second is dropped. The keys are views into the caller's text, which must
    // outlive the loop.
    std::vector<std::string_view> seen;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view assignment = text.substr(0, end);
        // The last line may lack a line end. Without this case npos + 1 would wrap to 0 and the
        // same line would be read for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!assignment.empty() && assignment.back() == '\r') assignment.remove_suffix(1);
        const auto equals = assignment.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = assignment.substr(0, equals);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        take(key, assignment.substr(equals + 1), assignment);
    }
}

std::optional<std::uint64_t> microseconds(std::string_view value) {
    std::uint64_t usec = 0;
    const char *end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, usec);
    // The whole value must be digits: "5s" stops before the end, and "-1" or a number above 64
    // bits gives an error.
    if (value.empty() || error != std::errc() || stop != end) return std::nullopt;
    return usec;
}

notify_action refusal(std::string_view assignment, std::string_view why) {
    return {notify_action::kind::refused, 0, std::string(assignment) + ": " + std::string(why)};
}

notify_action timeout_action(std::string_view assignment, std::string_view value, const driver_unit &unit) {
    const auto usec = microseconds(value);
    if (!usec) return refusal(assignment, "not a number of microseconds");
    if (*usec == 0) return {notify_action::kind::watchdog_off, 0, {}};
    // Tested before the division, so that the reason given is "infinity" and not the driver's
    // limit.
    if (*usec == infinity) return {notify_action::kind::watchdog_off, 0, "infinity"};
    const auto per_unit = static_cast<std::uint64_t>(unit.microseconds);
    // Rounds up, so the timeout is never shorter than asked: with a unit of 1000 microseconds,
    // 1500 gives 1 + 1 = 2. Adding the remainder's 1 after the division cannot overflow, as adding
    // per_unit - 1 before it could.
    const std::uint64_t units = *usec / per_unit + (*usec % per_unit != 0);
    // Compared while still unsigned, so only a value below unit.largest reaches the signed cast.
    if (units >= static_cast<std::uint64_t>(unit.largest))
        return {notify_action::kind::watchdog_off, 0, "at or above the driver's largest timeout"};
    return {notify_action::kind::set_timeout, static_cast<std::int64_t>(units), {}};
}

notify_action main_pid_action(std::string_view assignment, std::string_view value) {
    // Starts at 1 because kill takes 0 and negative numbers as process groups. The upper bound
    // keeps the cast to pid_t in bridge::obey exact.
    const auto pid = parse_whole_number(value, 1, std::numeric_limits<pid_t>::max());
    if (!pid) return refusal(assignment, "not a process ID");
    return {notify_action::kind::main_pid, *pid, {}};
}

notify_action extend_action(std::string_view assignment, std::string_view value) {
    const auto usec = microseconds(value);
    if (!usec) return refusal(assignment, "not a number of microseconds");
    // Larger values are cut to this, since the cast would otherwise turn them negative and move a
    // deadline back.
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return {notify_action::kind::extend_timeout, static_cast<std::int64_t>(std::min(*usec, most)), {}};
}

notify_action errno_action(std::string_view assignment, std::string_view value) {
    const auto number = parse_whole_number(value, 0, std::numeric_limits<int>::max());
    if (!number) return refusal(assignment, "not an error number");
    return {notify_action::kind::error_number, *number, {}};
}

}  // namespace

std::optional<std::string_view> notification_text(std::string_view datagram) {
    // Drops a single trailing NUL, which a C sender may count in the length: "READY=1\0" is
    // accepted, while a second NUL makes the text refused.
    if (!datagram.empty() && datagram.back() == '\0') datagram.remove_suffix(1);
    if (datagram.find('\0') != std::string_view::npos) return std::nullopt;
    return datagram;
}

// Actions come out in the order of the lines, and the bridge obeys them in that order. A key not
// listed, or a flag with another value such as READY=0, gives no action and no refusal; only the
// keys with numbers can be refused.
std::vector<notify_action> parse_notification(std::string_view text, const driver_unit &unit) {
    std::vector<notify_action> actions;
    each_assignment(text, [&](std::string_view key, std::string_view value, std::string_view assignment) {
        if (key == "WATCHDOG" && value == "1")
            actions.push_back({notify_action::kind::trigger, 0, {}});
        else if (key == "WATCHDOG" && value == "trigger")
            actions.push_back({notify_action::kind::fail_now, 0, {}});
        else if (key == "WATCHDOG_USEC")
            actions.push_back(timeout_action(assignment, value, unit));
        else if (key == "STOPPING" && value == "1")
            actions.push_back({notify_action::kind::stopping, 0, {}});
        else if (key == "MAINPID")
            actions.push_back(main_pid_action(assignment, value));
        else if (key == "EXTEND_TIMEOUT_USEC")
            actions.push_back(extend_action(assignment, value));
        else if (key == "READY" && value == "1")
            actions.push_back({notify_action::kind::ready, 0, {}});
        else if (key == "RELOADING" && value == "1")
            actions.push_back({notify_action::kind::reloading, 0, {}});
        else if (key == "STATUS")
            actions.push_back({notify_action::kind::status, 0, std::string(value)});
        else if (key == "ERRNO")
            actions.push_back(errno_action(assignment, value));
    });
    return actions;
}

std::string assignments_for_manager(std::string_view text) {
    std::string passed;
    each_assignment(text, [&](std::string_view, std::string_view, std::string_view assignment) {
        // A list of what may pass: a new key stays back until it is added here. MAINPID, WATCHDOG
        // and WATCHDOG_USEC are left out, as the bridge acts on them itself. If nothing passes,
        // the result is empty and manager_relay::tell sends nothing.
        if (assignment == "READY=1" || assignment == "STOPPING=1" || assignment == "RELOADING=1" ||
            starts_with(assignment, "STATUS=") || starts_with(assignment, "MONOTONIC_USEC=") ||
            starts_with(assignment, "EXTEND_TIMEOUT_USEC=") || starts_with(assignment, "ERRNO=")) {
            if (!passed.empty()) passed += '\n';
            passed += assignment;
        }
    });
    return passed;
}

// Needs BARRIER=1 and no other assignment: empty text is false, and so is BARRIER=1 together with
// READY=1. Lines without "=" do not count.
bool is_barrier_only(std::string_view text) {
    bool barrier = false, other = false;
    each_assignment(text, [&](std::string_view, std::string_view, std::string_view assignment) {
        if (assignment == "BARRIER=1")
            barrier = true;
        else
            other = true;
    });
    return barrier && !other;
}

std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    constexpr unsigned char first_printable = 0x20, last_printable = 0x7e;
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte above 0x7f would be negative, and its shift would index
        // before the start of hex.
        const auto byte = static_cast<unsigned char>(c);
        // Doubled, so that a literal "\x0a" in the text stays distinct from an escaped line feed,
        // which comes out as \x0a.
        if (c == '\\') {
            out += "\\\\";
        } else if (byte >= first_printable && byte <= last_printable) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

}  // namespace revozavoz::cli
