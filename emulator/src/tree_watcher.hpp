// The watcher that ends the tree once the simulator has gone, however it
// went: a sibling process that waits for end of file on a pipe, then kills
// every process left in the tree's cgroups and removes them.
#pragma once

#include <string>
#include <vector>

namespace revozavoz::emulator {

// What the watcher does once we have gone, all made before it starts.
// Nothing in it allocates: the watcher starts as a copy of a process that
// may have other threads.
struct watcher_plan {
    std::string tree_kill;           // cgroup.kill of the v2 tree, or empty
    std::string freezer_state;       // of the v1 freezer of the tree, or empty
    std::vector<std::string> made;   // every directory made, tree first
    std::vector<std::string> procs;  // their cgroup.procs
};

// Starts the watcher; the write end of its pipe, which the watcher reads
// end of file on once this process has closed it or gone. Throws
// std::runtime_error when it cannot start.
int start_watcher(const watcher_plan &plan);

// SIGKILL to every process a cgroup.procs lists; false when it lists none.
// System calls only.
bool kill_listed_once(const char *procs);

}  // namespace revozavoz::emulator
