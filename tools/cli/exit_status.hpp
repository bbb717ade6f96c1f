// The tool's exit statuses, for every subcommand but run (which passes on its
// program's).
#pragma once

namespace revozavoz::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
// As env(1) and nohup(1) do when the program cannot be started.
inline constexpr int exit_cannot_execute = 126;
inline constexpr int exit_not_found = 127;
// A program killed by signal N is reported as 128 + N, as shells do.
inline constexpr int exit_signal_base = 128;

}  // namespace revozavoz::cli
