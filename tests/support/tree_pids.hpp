// A process of a tree in a pid namespace of its own tells its pid there;
// the host's /proc gives the pid outside while the process lives.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace revozavoz::test {

// The numbers of a status line ("NSpid:", "PPid:") of pid in the host's /proc.
std::vector<pid_t> status_numbers(pid_t pid, const std::string &key);

// The first child of pid (its main thread's), or 0.
pid_t first_child(pid_t pid);

// The host's pid of a descendant of ancestor known inside by inside (its
// pid in the innermost namespace), or 0.
pid_t host_pid_in_tree(pid_t ancestor, pid_t inside);

}  // namespace revozavoz::test
