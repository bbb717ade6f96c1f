// What a daemon's sd_notify datagram asks of the watchdog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace revozavoz::cli {

struct notify_action {
    enum class kind {
        trigger,      // WATCHDOG=1
        set_timeout,  // WATCHDOG_USEC=N, as seconds rounded up
        ready,        // READY=1
        refused,      // a watchdog assignment that cannot be obeyed
    };
    kind what;
    std::int32_t seconds = 0;  // set_timeout
    std::string text;          // refused: the assignment and why
};

// One action per assignment that concerns the watchdog, in order; every other
// assignment (STATUS=, MAINPID=, ...) is left out. Assignments are separated
// by newlines, several to a datagram.
std::vector<notify_action> parse_notification(std::string_view datagram);

}  // namespace revozavoz::cli
