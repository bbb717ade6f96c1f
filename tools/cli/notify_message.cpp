#include "notify_message.hpp"

#include "strict_number.hpp"

#include <limits>

namespace revozavoz::cli {

namespace {

constexpr std::int64_t microseconds_per_second = 1'000'000;
constexpr std::int64_t largest_timeout = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t largest_microseconds = std::numeric_limits<std::int64_t>::max();

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Calls take(assignment) for each line, without its line end.
template <class Take>
void each_assignment(std::string_view datagram, Take take) {
    while (!datagram.empty()) {
        const auto end = datagram.find('\n');
        std::string_view assignment = datagram.substr(0, end);
        datagram = end == std::string_view::npos ? std::string_view() : datagram.substr(end + 1);
        if (!assignment.empty() && assignment.back() == '\r') assignment.remove_suffix(1);
        if (!assignment.empty()) take(assignment);
    }
}

notify_action refusal(std::string_view assignment, std::string_view why) {
    return {notify_action::kind::refused, 0, std::string(assignment) + ": " + std::string(why)};
}

notify_action timeout_action(std::string_view assignment, std::string_view value) {
    const auto usec = parse_whole_number(value, 0, largest_microseconds);
    if (!usec) return refusal(assignment, "not a number of microseconds");
    if (*usec == 0) return {notify_action::kind::watchdog_off, 0, {}};
    const std::int64_t seconds = *usec / microseconds_per_second + (*usec % microseconds_per_second != 0);
    if (seconds > largest_timeout)
        return refusal(assignment, "the timeout must be from 1 to " + std::to_string(largest_timeout) + " seconds");
    return {notify_action::kind::set_timeout, seconds, {}};
}

notify_action main_pid_action(std::string_view assignment, std::string_view value) {
    const auto pid = parse_whole_number(value, 1, std::numeric_limits<pid_t>::max());
    if (!pid) return refusal(assignment, "not a process ID");
    return {notify_action::kind::main_pid, *pid, {}};
}

notify_action extend_action(std::string_view assignment, std::string_view value) {
    const auto usec = parse_whole_number(value, 0, largest_microseconds);
    if (!usec) return refusal(assignment, "not a number of microseconds");
    return {notify_action::kind::extend_timeout, *usec, {}};
}

}  // namespace

std::vector<notify_action> parse_notification(std::string_view datagram) {
    std::vector<notify_action> actions;
    each_assignment(datagram, [&](std::string_view assignment) {
        const auto equals = assignment.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view key = assignment.substr(0, equals);
        const std::string_view value = assignment.substr(equals + 1);
        if (key == "WATCHDOG" && value == "1")
            actions.push_back({notify_action::kind::trigger, 0, {}});
        else if (key == "WATCHDOG" && value == "trigger")
            actions.push_back({notify_action::kind::fail_now, 0, {}});
        else if (key == "WATCHDOG_USEC")
            actions.push_back(timeout_action(assignment, value));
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
    });
    return actions;
}

std::string assignments_for_manager(std::string_view datagram) {
    std::string passed;
    each_assignment(datagram, [&](std::string_view assignment) {
        if (assignment == "READY=1" || assignment == "STOPPING=1" || assignment == "RELOADING=1" ||
            starts_with(assignment, "STATUS=") || starts_with(assignment, "MONOTONIC_USEC=")) {
            if (!passed.empty()) passed += '\n';
            passed += assignment;
        }
    });
    return passed;
}

bool is_barrier_only(std::string_view datagram) {
    bool barrier = false, other = false;
    each_assignment(datagram, [&](std::string_view assignment) {
        if (assignment == "BARRIER=1")
            barrier = true;
        else
            other = true;
    });
    return barrier && !other;
}

}  // namespace revozavoz::cli
