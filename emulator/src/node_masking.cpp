/*
 * Covers the watchdog nodes inside a child's mount namespace and words the refusal when that
 * cannot be done. plan_masks prepares the strings before the fork; map_own_ids and mask_nodes
 * carry the plan out and report a stage with an errno value, 0 for success, which unmaskable turns
 * into text. learn_placeholders looks at the result through the child's root and hands each
 * cover's identity to the guard, so it has to run after mask_nodes has finished.
 */
#include "node_masking.hpp"

#include "kernel_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// Directories the child may cover for a moment with the tmpfs that holds
// the placeholders, in its own namespace only.
constexpr const char *scratch_candidates[] = {"/tmp", "/run", "/mnt", "/var/tmp", "/media", "/srv", "/opt", "/root"};

// The slash test keeps whole names apart: /tmp covers /tmp/x, but neither /tmpfs/x nor /tmp
// itself.
bool covers(const std::string &directory, const std::string &path) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

}  // namespace

mask_plan plan_masks(const std::vector<watchdog_node> &nodes) {
    mask_plan plan;
    plan.as_root = geteuid() == 0;
    // The fields are the first id inside, the first id outside and the count: user 1000 gives
    // "1000 1000 1", mapped to itself and nobody else.
    plan.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    plan.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    if (nodes.empty()) return plan;
    plan.wanted = true;
    for (const char *candidate : scratch_candidates) {
        struct stat status {};
        if (stat(candidate, &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        // A tmpfs over a directory that holds a node would hide the very path to be covered, so
        // such a candidate is skipped.
        if (std::any_of(nodes.begin(), nodes.end(), [&](const watchdog_node &n) { return covers(candidate, n.path); }))
            continue;
        plan.scratch = candidate;
        break;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        plan.placeholders.push_back(plan.scratch + "/" + std::to_string(i));
        // The pointer belongs to the node's own string: nodes must outlive the plan and stay
        // unchanged. The placeholder beside it has the same index, such as /tmp/0 for node 0.
        plan.targets.push_back(nodes[i].path.c_str());
    }
    return plan;
}

child_failure map_own_ids(const mask_plan &plan) {
    if (plan.as_root) return {child_stage::namespace_, 0};
    // Without privilege the kernel accepts a gid_map only after setgroups is denied, so this order
    // matters.
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", plan.uid_map) ||
        !write_text("/proc/self/gid_map", plan.gid_map))
        return {child_stage::namespace_, errno};
    return {child_stage::namespace_, 0};
}

child_failure mask_nodes(const mask_plan &plan) {
    // With no scratch directory the planned placeholder paths would lie directly under the root,
    // so nothing is mounted or created.
    if (plan.scratch.empty()) return {child_stage::cover, ENOENT};
    constexpr unsigned long quiet = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount("revozavoz-sim", plan.scratch.c_str(), "tmpfs", quiet, "mode=0700") != 0) {
        return {child_stage::cover, errno};
    }
    int error = 0;
    for (std::size_t i = 0; i < plan.targets.size() && error == 0; ++i) {
        const char *placeholder = plan.placeholders[i].c_str();
        const int file = open(placeholder, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        // A bind mount ignores the other flags given with it, so read-only takes the second,
        // remounting call.
        if (file < 0 || close(file) != 0 || mount(placeholder, plan.targets[i], nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, plan.targets[i], nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | quiet, nullptr) != 0) {
            // Saved at once, because the umount2 below may change errno.
            error = errno;
        }
    }
    // Runs after a failure too. The detached tmpfs lives on through the bind mounts made from it,
    // while the scratch directory shows its own content again.
    umount2(plan.scratch.c_str(), MNT_DETACH);
    return {child_stage::cover, error};
}

std::string unmaskable(const std::vector<watchdog_node> &nodes, const mask_plan &masks, const child_failure &failure) {
    const std::string error = std::string(" (") + std::strerror(failure.error) + ")";
    const bool no_proc = failure.stage == child_stage::proc;
    if (nodes.empty() || (no_proc && masks.as_root)) {
        return std::string("the tree cannot have ") + (no_proc ? "a /proc" : "namespaces") + " of its own" + error +
               "; refusing to run";
    }
    const watchdog_node &node = nodes.front();
    std::string why;
    if (no_proc) {
        why = "the tree cannot have a /proc of its own" + error;
    } else if (masks.scratch.empty()) {
        why = "no directory to hold the covers";
    } else if (failure.stage == child_stage::cover) {
        why = "covering it failed" + error;
    } else if (masks.as_root) {
        why = "no private mount namespace" + error;
    } else {
        why = "not root, and no user namespace" + error;
    }
    return "a real watchdog is reachable at " + node.path + " (" + node.reason + ") and cannot be masked: " + why +
           "; refusing to run";
}

void refuse_nodes_we_may_open(const std::vector<watchdog_node> &nodes) {
    for (const watchdog_node &node : nodes) {
        if (!node.device) continue;
        struct stat status {};
        if (stat(node.path.c_str(), &status) != 0) {
            throw std::runtime_error("cannot examine the real watchdog at " + node.path + ": " + std::strerror(errno) +
                                     "; refusing to run");
        }
        // Ownership alone is enough to refuse, even at mode 0000, because an owner can change the
        // mode.
        const bool owned = status.st_uid == geteuid();
        // AT_EACCESS judges by the effective ids, as an open would. A node of root's with mode
        // 0600 passes both tests for an ordinary user and is skipped.
        if (!owned && faccessat(AT_FDCWD, node.path.c_str(), R_OK, AT_EACCESS) != 0 &&
            faccessat(AT_FDCWD, node.path.c_str(), W_OK, AT_EACCESS) != 0)
            continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        throw std::runtime_error("this user " + std::string(owned ? "owns" : "may open") + " the real watchdog at " +
                                 node.path + (owned ? "" : " itself") + " (mode " + mode + ", owner " +
                                 std::to_string(status.st_uid) + ", group " + std::to_string(status.st_gid) +
                                 "), and without root no kernel deny list keeps it out; refusing to run");
    }
}

void learn_placeholders(node_guard &guard, pid_t child, const std::vector<watchdog_node> &nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string seen = "/proc/" + std::to_string(child) + "/root" + nodes[i].path;
        struct stat status {};
        // The same identity as outside means the real node still shows. The index passed on below
        // must mean the same node in the guard, so nodes has to be in the guard's order.
        if (lstat(seen.c_str(), &status) != 0 || file_identity{status.st_dev, status.st_ino} == nodes[i].identity) {
            throw std::runtime_error("the real watchdog at " + nodes[i].path + " is not covered; refusing to run");
        }
        guard.add_placeholder(i, {status.st_dev, status.st_ino});
    }
}

}  // namespace revozavoz::emulator
