// What a daemon's sd_notify datagram asks of its service manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace revozavoz::cli {

struct notify_action {
    enum class kind {
        trigger,         // WATCHDOG=1
        fail_now,        // WATCHDOG=trigger
        set_timeout,     // WATCHDOG_USEC=N, N > 0 and below the driver's largest timeout, in its units rounded up
        watchdog_off,    // WATCHDOG_USEC=0, infinity, or at or above the driver's largest timeout
        stopping,        // STOPPING=1
        main_pid,        // MAINPID=N
        extend_timeout,  // EXTEND_TIMEOUT_USEC=N
        ready,           // READY=1
        reloading,       // RELOADING=1
        status,          // STATUS=TEXT
        error_number,    // ERRNO=N
        refused,         // an assignment that cannot be obeyed
    };
    kind what;
    std::int64_t number = 0;  // units of set_timeout, pid of main_pid, microseconds of extend_timeout, errno
    std::string text;         // status: the text; refused: the assignment and why; watchdog_off: why, if not 0
};

// The driver's unit, as microseconds, and its largest timeout in that unit.
struct driver_unit {
    std::int64_t microseconds = 1'000'000;
    std::int64_t largest = 2'147'483'647;
};

// The text of a datagram as received: one trailing NUL (as some clients
// send) is dropped; nothing when a NUL is inside it, since the sender and its
// reader could no longer agree on what it says.
std::optional<std::string_view> notification_text(std::string_view datagram);

// One action per assignment a service manager acts on, in order; every other
// assignment is left out, and so is a key already seen in the datagram.
// Assignments are separated by "\n" or "\r\n", several to a datagram.
std::vector<notify_action> parse_notification(std::string_view text, const driver_unit &unit = {});

// The assignments of text that a manager above the bridge is told (READY=1,
// STATUS=, STOPPING=1, RELOADING=1 and the MONOTONIC_USEC= that comes with
// it, EXTEND_TIMEOUT_USEC=, ERRNO=), each key once, joined by "\n"; empty
// when there are none.
std::string assignments_for_manager(std::string_view text);

// Whether datagram is only a barrier, which a sender uses to learn that its
// earlier datagrams were taken: it asks for nothing but closing what it passed.
bool is_barrier_only(std::string_view text);

// text as the log shows it: printable ASCII as is, '\' as "\\", every other
// byte as "\xHH", so a sender cannot write control sequences to a terminal.
std::string escaped(std::string_view text);

}  // namespace revozavoz::cli
