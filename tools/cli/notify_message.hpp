// What a daemon's sd_notify datagram asks of its service manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace revozavoz::cli {

struct notify_action {
    enum class kind {
        trigger,         // WATCHDOG=1
        fail_now,        // WATCHDOG=trigger
        set_timeout,     // WATCHDOG_USEC=N, N > 0, as seconds rounded up
        watchdog_off,    // WATCHDOG_USEC=0
        stopping,        // STOPPING=1
        main_pid,        // MAINPID=N
        extend_timeout,  // EXTEND_TIMEOUT_USEC=N
        ready,           // READY=1
        reloading,       // RELOADING=1
        status,          // STATUS=TEXT
        refused,         // an assignment that cannot be obeyed
    };
    kind what;
    std::int64_t number = 0;  // seconds of set_timeout, pid of main_pid, microseconds of extend_timeout
    std::string text;         // status: the text; refused: the assignment and why
};

// One action per assignment a service manager acts on, in order; every other
// assignment is left out. Assignments are separated by "\n" or "\r\n",
// several to a datagram.
std::vector<notify_action> parse_notification(std::string_view datagram);

// The assignments of datagram that a manager above the bridge is told
// (READY=1, STATUS=, STOPPING=1, RELOADING=1 and the MONOTONIC_USEC= that
// comes with it), joined by "\n"; empty when there are none.
std::string assignments_for_manager(std::string_view datagram);

// Whether datagram is only a barrier, which a sender uses to learn that its
// earlier datagrams were taken: it asks for nothing but closing what it passed.
bool is_barrier_only(std::string_view datagram);

}  // namespace revozavoz::cli
