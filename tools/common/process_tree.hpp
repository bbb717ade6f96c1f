// The processes below a tool, read from /proc: both tools are subreapers, so
// an orphan of a double fork stays below them, and they find, signal and reap
// every descendant, so nothing outlives them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace revozavoz::tools {

struct process {
    pid_t pid;
    std::string name;  // as /proc/PID/stat gives it
    char state = '?';  // as /proc/PID/stat gives it when found: 'T' stopped by a signal
};

// The parent of pid, or 0 when it cannot be told (the process is gone).
pid_t parent_of(pid_t pid);

// Whether pid is a descendant of ancestor, by its chain of parents now.
bool descends_from(pid_t pid, pid_t ancestor);

// A zombie is dead already; one of ancestor's own children may still be
// worth counting until it is reaped.
enum class own_zombies { left_out, included };

// Every living descendant of ancestor, parents before children.
std::vector<process> descendants_of(pid_t ancestor, own_zombies zombies = own_zombies::left_out);

// Sends sig to every descendant of this process but spared (0: none); those signalled.
std::vector<process> signal_descendants(int sig, pid_t spared = 0);

// Orphans among our descendants are re-parented to us, not to init.
bool become_subreaper();

// Raises the soft limit of open descriptors to the hard one; the limit the
// program should run with (the one we started with).
std::optional<unsigned long> raise_descriptor_limit();

// Keeps descriptors in reserve, so that finding descendants works even when
// the tool has run out of them (each of the simulator's connections holds one).
void reserve_descriptors();

struct reaped {
    pid_t pid;
    int status;  // as waitpid gives it
};

// One exited child without blocking, if any; nullopt also when no child is left.
std::optional<reaped> reap_one();
bool has_children();

// 128+N after signal N, else the exit code.
int shell_status(int wait_status);

}  // namespace revozavoz::tools
