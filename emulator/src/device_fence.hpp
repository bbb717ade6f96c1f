// The cgroups that fence the tree in. As root, the simulator and the program
// tree run in cgroups of their own whose device policy (a cgroup v2 device
// program, the v1 devices controller, or both) refuses every protected
// character device, whatever path, race or ring leads to it. A watcher
// outside the tree kills what is left of the tree and removes the cgroups
// once the simulator has gone, however it went.
#pragma once

#include "device_policy.hpp"
#include "emulator/process_host.hpp"

#include <string>
#include <vector>

namespace revozavoz::emulator {

// Where this process's own cgroups are, as directories: from the text of
// /proc/self/mountinfo and /proc/self/cgroup. Empty where there is none.
struct own_cgroups {
    std::string unified;  // on a cgroup2 mount
    std::string devices;  // of the v1 devices controller
    std::string freezer;  // of the v1 freezer
};
own_cgroups find_own_cgroups(const std::string &mountinfo, const std::string &self_cgroup);

// Which mechanisms to install: both where both exist, unless
// REVOZAVOZ_DEVICE_POLICY names one ("cgroup2" or "cgroup1"), which the
// tests use to show each on its own. Never none.
enum policy_mechanism : unsigned { policy_cgroup2 = 1, policy_cgroup1 = 2 };
unsigned wanted_mechanisms();

class device_fence {
public:
    // Makes the cgroups, installs the deny list, starts the watcher and
    // moves this process in. Throws std::runtime_error with the reason
    // when no mechanism could be installed.
    device_fence(const std::vector<denied_device> &denied, unsigned mechanisms);
    ~device_fence();  // moves this process back; the watcher kills the rest of the tree
    device_fence(const device_fence &) = delete;
    device_fence &operator=(const device_fence &) = delete;

    // In the child between fork and exec (system calls only): joins the
    // tree's cgroups. 0, or an errno.
    int join_tree() const noexcept;
    // Kills every process of the tree now, and leaves this process alone.
    // False when no mechanism here can (v1 devices controller alone).
    bool kill_tree() const;
    unsigned installed() const { return installed_; }

    // The tree's own freezer (process_host::freeze): which one this fence
    // has. hold() freezes (still) or thaws, and only asks; frozen() says
    // whether every process has stopped.
    tree_freezer freezer_kind() const;
    bool hold(bool still) const;
    bool frozen() const;

private:
    void install_cgroup2(const std::string &own, const std::vector<denied_device> &denied);
    void install_cgroup1(const own_cgroups &own, const std::vector<denied_device> &denied);
    void watch_tree();
    void release();

    unsigned installed_ = 0;
    // Directories made, in the order they are removed.
    std::vector<std::string> made_;
    std::string tree_;                     // the v2 tree's directory
    std::string tree_kill_;                // cgroup.kill of the v2 tree
    std::string freezer_;                  // the v1 freezer cgroup of the tree
    std::vector<int> tree_procs_;          // cgroup.procs the child joins
    std::vector<std::string> own_procs_;   // cgroup.procs this process joins
    std::vector<std::string> home_procs_;  // where this process came from
    int watcher_pipe_ = -1;                // the watcher reads end of file when we have gone
};

}  // namespace revozavoz::emulator
