// run: keeps a registration for a program that speaks the sd_notify protocol.
#pragma once

#include "notify_message.hpp"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace revozavoz::cli {

// Whose notifications count, as a service manager's NotifyAccess= says.
enum class notify_access {
    main,  // the main process only: PROGRAM, or the one MAINPID= named
    exec,  // the main process and PROGRAM as started
    all,   // every process of PROGRAM's tree
};

// When the watchdog starts watching, as a service manager's Type= says.
enum class start_type {
    notify,  // at READY=1; the driver watches the start-up through an announcement
    simple,  // at once, for a program that never sends READY=1
};

inline constexpr std::int64_t default_stop_timeout_seconds = 90;
inline constexpr std::int64_t default_start_timeout_seconds = 90;

struct bridge_options {
    std::string name;
    std::optional<std::int32_t> timeout;        // in the driver's unit
    std::optional<std::int32_t> start_timeout;  // in the driver's unit; default 90 s
    std::int64_t stop_timeout_seconds = default_stop_timeout_seconds;
    notify_access access = notify_access::all;
    start_type type = start_type::notify;
    driver_unit unit;
    int watchdog_signal = SIGABRT;  // sent to the whole tree on WATCHDOG=trigger
    bool verbose = false;
    std::vector<std::string> program;  // PROGRAM and its arguments
    // The bridge's own argument strings, which the sentinel overwrites so
    // that it does not look like the bridge; may be empty.
    char *argument_area = nullptr;
    std::size_t argument_size = 0;
};

// Runs the program with a private NOTIFY_SOCKET under a registration and
// obeys its notifications until its main process ends and the rest of its
// tree is stopped. Returns the main process's exit status (128 + N after
// death by signal N; 1 after WATCHDOG=trigger when that would be 0), 1 when
// the bridge cannot start, 126 or 127 when the program cannot be run.
int run_bridge(const bridge_options &options);

}  // namespace revozavoz::cli
