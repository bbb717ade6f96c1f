#include "notify_message.hpp"

#include "strict_number.hpp"

#include <limits>

namespace revozavoz::cli {

namespace {

constexpr std::string_view watchdog_usec = "WATCHDOG_USEC=";
constexpr std::int64_t microseconds_per_second = 1'000'000;

notify_action timeout_action(std::string_view assignment) {
    const std::string_view value = assignment.substr(watchdog_usec.size());
    const auto usec = parse_whole_number(value, 0, std::numeric_limits<std::int64_t>::max());
    if (!usec) return {notify_action::kind::refused, 0, std::string(assignment) + ": not a number of microseconds"};
    const std::int64_t seconds = *usec / microseconds_per_second + (*usec % microseconds_per_second != 0);
    if (seconds < 1 || seconds > std::numeric_limits<std::int32_t>::max()) {
        return {notify_action::kind::refused, 0,
                std::string(assignment) + ": the timeout must be from 1 to " +
                    std::to_string(std::numeric_limits<std::int32_t>::max()) + " seconds"};
    }
    return {notify_action::kind::set_timeout, static_cast<std::int32_t>(seconds), {}};
}

}  // namespace

std::vector<notify_action> parse_notification(std::string_view datagram) {
    std::vector<notify_action> actions;
    while (!datagram.empty()) {
        const auto end = datagram.find('\n');
        const std::string_view assignment = datagram.substr(0, end);
        datagram = end == std::string_view::npos ? std::string_view() : datagram.substr(end + 1);
        if (assignment == "WATCHDOG=1") {
            actions.push_back({notify_action::kind::trigger, 0, {}});
        } else if (assignment == "READY=1") {
            actions.push_back({notify_action::kind::ready, 0, {}});
        } else if (assignment.substr(0, watchdog_usec.size()) == watchdog_usec) {
            actions.push_back(timeout_action(assignment));
        }
    }
    return actions;
}

}  // namespace revozavoz::cli
