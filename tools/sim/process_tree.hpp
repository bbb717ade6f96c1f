// The simulator's hold on everything the program starts: it is a subreaper,
// so every orphan becomes its child, and it can find and signal every
// descendant, so nothing outlives it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace sim {

// Orphans among our descendants are re-parented to us, not to init.
bool become_subreaper();

// Every living descendant of this process, parents before children.
std::vector<pid_t> descendants();

// Sends sig to every descendant; the number signalled.
std::size_t signal_descendants(int sig);

struct reaped {
    pid_t pid;
    int status;  // as waitpid gives it
};

// One exited child without blocking, if any; nullopt also when no child is left.
std::optional<reaped> reap_one();
bool has_children();

// 128+N after signal N, else the exit code.
int shell_status(int wait_status);

}  // namespace sim
