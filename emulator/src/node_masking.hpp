// Covers over the real watchdog nodes: in a private mount namespace of the
// tree's (as root, else in a user namespace of its own), each node is
// covered by an empty read-only file of ours, so that no path the program
// names reaches it. Planned before the fork: the child only makes system calls.
#pragma once

#include "emulator/watchdog_nodes.hpp"
#include "node_guard.hpp"
#include "spawn.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace revozavoz::emulator {

// What the child does to mask the real nodes, made before the fork so that
// the child only makes system calls.
struct mask_plan {
    bool wanted = false;
    bool as_root = false;
    std::string uid_map, gid_map;
    std::string scratch;
    std::vector<std::string> placeholders;
    std::vector<const char *> targets;
};

mask_plan plan_masks(const std::vector<watchdog_node> &nodes);
// In the init, in a user namespace of its own without root: this user's ids mapped.
child_failure map_own_ids(const mask_plan &plan);
// In the init, in the tree's private mount namespace: every node covered.
child_failure mask_nodes(const mask_plan &plan);
// Why the tree cannot run (a node cannot be covered, or the tree cannot
// have namespaces or a /proc of its own), as the refusal to run says it.
std::string unmaskable(const std::vector<watchdog_node> &nodes, const mask_plan &masks, const child_failure &failure);
// Without root there is no kernel deny list: a node this user may open
// could be reached by a route around the placeholders. Its owner may make
// it writable (through a directory opened outside the covers), so owning
// one is as good as being allowed to open it.
void refuse_nodes_we_may_open(const std::vector<watchdog_node> &nodes);
// Each placeholder, seen through the child's own root: a node that shows
// itself there is not covered. Throws std::runtime_error.
void learn_placeholders(node_guard &guard, pid_t child, const std::vector<watchdog_node> &nodes);

}  // namespace revozavoz::emulator
