// The simulator's hold on everything the program starts: it is a subreaper,
// so every orphan becomes its child, and it can find and signal every
// descendant, so nothing outlives it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sim {

// Orphans among our descendants are re-parented to us, not to init.
bool become_subreaper();

// Raises the soft limit of open descriptors to the hard one; the limit the
// program should run with (the one we started with).
std::optional<unsigned long> raise_descriptor_limit();

// Keeps descriptors in reserve, so that finding descendants works even when
// the simulator has run out of them (each connection holds one).
void reserve_descriptors();

struct process {
    pid_t pid;
    std::string name;  // as /proc/PID/stat gives it
};

// Every living descendant of this process, parents before children.
std::vector<process> descendants();

// Sends sig to every descendant but spared (0: none); those signalled.
std::vector<process> signal_descendants(int sig, pid_t spared = 0);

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
