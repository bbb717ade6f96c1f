// run: keeps a registration for a program that speaks the sd_notify protocol.
#pragma once

#include <csignal>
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

inline constexpr std::int64_t default_stop_timeout_seconds = 90;

struct bridge_options {
    std::string name;
    std::optional<std::int32_t> timeout_seconds;
    std::int64_t stop_timeout_seconds = default_stop_timeout_seconds;
    notify_access access = notify_access::all;
    int watchdog_signal = SIGABRT;  // sent to the main process on WATCHDOG=trigger
    bool verbose = false;
    std::vector<std::string> program;  // PROGRAM and its arguments
};

// The signals a supervisor passes on to the main process.
inline constexpr int forwarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};

// Registers, runs the program with a private NOTIFY_SOCKET and obeys its
// notifications until its main process ends and the rest of its tree is
// stopped. Returns the main process's exit status (128 + N after death by
// signal N), 1 when the bridge cannot start, 126 or 127 when the program
// cannot be run.
int run_bridge(const bridge_options &options);

}  // namespace revozavoz::cli
