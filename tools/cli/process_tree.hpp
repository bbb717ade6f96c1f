// The bridge's view of the processes below it, read from /proc. The bridge is
// a child subreaper, so a descendant orphaned by a double fork stays below it.
#pragma once

#include <sys/types.h>
#include <vector>

namespace revozavoz::cli {

// The parent of pid, or 0 when it cannot be told (the process is gone).
pid_t parent_of(pid_t pid);

// Whether pid is a descendant of ancestor, by its chain of parents now.
bool descends_from(pid_t pid, pid_t ancestor);

// Every descendant of ancestor that is alive or is its own unreaped child.
std::vector<pid_t> descendants_of(pid_t ancestor);

}  // namespace revozavoz::cli
