// run: keeps a registration for a program that speaks the sd_notify protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace revozavoz::cli {

struct bridge_options {
    std::string name;
    std::optional<std::int32_t> timeout_seconds;
    std::vector<std::string> program;  // PROGRAM and its arguments
};

// Registers, runs the program with a private NOTIFY_SOCKET and obeys its
// notifications until it ends. Returns the exit status: the program's after
// a normal exit (the registration released), 128 + N after death by signal N
// (the registration closed without release, unless N is a SIGTERM or SIGINT
// that was forwarded to it), 1 when the bridge cannot start, 126 or 127 when
// the program cannot be run.
int run_bridge(const bridge_options &options);

}  // namespace revozavoz::cli
