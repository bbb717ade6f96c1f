/*
 * Denies the given devices to this process and to the tree it starts, by a cgroup v2 device
 * program, the v1 devices controller or both, and can freeze and kill that tree. The constructor
 * finds the cgroups the process is in, makes new ones below them, sets up the watcher and moves
 * the process in last; an exception on the way undoes what was done. The install functions record
 * the paths and open descriptors that join_tree, hold, frozen, kill_tree and release work from
 * later.
 */
#include "device_fence.hpp"

#include "device_program.hpp"
#include "devices_cgroup.hpp"
#include "kernel_files.hpp"
#include "tree_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// mountinfo escapes blanks and backslashes as \NNN.
std::string unescaped(const std::string &field) {
    std::string plain;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash, and they are checked to be octal before
        // stoi sees them, so it cannot throw: "/my\040dir" becomes "/my dir", and a backslash
        // before anything else is kept as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                plain += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        plain += field[i];
    }
    return plain;
}

// Compares whole items of a comma-separated list: "devices" is found in "cpu,devices" but not in
// "cpu,mydevices".
bool has_option(const std::string &options, const std::string &wanted) {
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
        if (option == wanted) return true;
    }
    return false;
}

// The directory of cgroup path (as /proc/self/cgroup names it) on a mount
// whose root is root.
std::string directory_on(const std::string &mountpoint, const std::string &root, const std::string &path) {
    if (root == "/") return path == "/" ? mountpoint : mountpoint + path;
    if (path == root) return mountpoint;
    // With root /a on /mnt, path /a/b gives /mnt/b. The slash test keeps /ab from passing as a
    // child of /a. An empty result means this mount does not show the cgroup.
    if (path.compare(0, root.size(), root) == 0 && path.size() > root.size() && path[root.size()] == '/')
        return mountpoint + path.substr(root.size());
    return {};
}

// A cgroup of our own below parent. One of another host of this process may
// still be on its way out, so the name takes the first free number.
std::string make_own_cgroup(const std::string &parent) {
    const std::string stem = parent + "/revozavoz-sim." + std::to_string(getpid()) + ".";
    for (int n = 0;; ++n) {
        std::string directory = stem + std::to_string(n);
        if (mkdir(directory.c_str(), 0755) == 0) return directory;
        // Numbers 0 to 1000 are tried, and an error other than a taken name ends the search at
        // once.
        if (errno != EEXIST || n == 1000) throw std::runtime_error(failure("making " + directory));
    }
}

}  // namespace

own_cgroups find_own_cgroups(const std::string &mountinfo, const std::string &self_cgroup) {
    // Our path in each hierarchy: "" for the unified one, else by controller.
    std::string unified_path, devices_path, freezer_path;
    bool in_unified = false;
    std::istringstream memberships(self_cgroup);
    for (std::string line; std::getline(memberships, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        // The unified hierarchy is the line with number 0 and no controllers, as in "0::/user"; a
        // v1 line reads like "4:devices:/user" and may name several controllers.
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            unified_path = path;
            in_unified = true;
        }
        if (has_option(controllers, "devices")) devices_path = path;
        if (has_option(controllers, "freezer")) freezer_path = path;
    }
    own_cgroups own;
    std::istringstream mounts(mountinfo);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;) field.push_back(f);
        // The number of optional fields before the dash varies, so the type and the super options
        // are counted from the dash, while root and mount point have fixed places at the front.
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || dash == field.end() || field.end() - dash < 4) continue;
        const std::string &root = field[3], mountpoint = unescaped(field[4]);
        const std::string &type = dash[1], &options = dash[3];
        // The first mount that shows our cgroup wins: directory_on leaves the field empty for one
        // that does not, and the next mount is tried.
        if (type == "cgroup2" && in_unified && own.unified.empty()) {
            own.unified = directory_on(mountpoint, root, unified_path);
        } else if (type == "cgroup") {
            if (has_option(options, "devices") && !devices_path.empty() && own.devices.empty())
                own.devices = directory_on(mountpoint, root, devices_path);
            if (has_option(options, "freezer") && !freezer_path.empty() && own.freezer.empty())
                own.freezer = directory_on(mountpoint, root, freezer_path);
        }
    }
    return own;
}

// Unset, or set to anything but the two names, the variable leaves both mechanisms wanted.
unsigned wanted_mechanisms() {
    // Read once, before any thread of ours runs.
    const char *named = std::getenv("REVOZAVOZ_DEVICE_POLICY");  // NOLINT(concurrency-mt-unsafe)
    if (named != nullptr && std::strcmp(named, "cgroup2") == 0) return policy_cgroup2;
    if (named != nullptr && std::strcmp(named, "cgroup1") == 0) return policy_cgroup1;
    return policy_cgroup2 | policy_cgroup1;
}

device_fence::device_fence(const std::vector<denied_device> &denied, unsigned mechanisms) {
    const own_cgroups own = find_own_cgroups(read_text("/proc/self/mountinfo"), read_text("/proc/self/cgroup"));
    try {
        std::string why;
        if ((mechanisms & policy_cgroup2) != 0) {
            // One mechanism may fail as long as the other installs; its reason is kept for the
            // message thrown when neither does. Directories it made before failing stay in made_
            // for release to remove.
            try {
                install_cgroup2(own.unified, denied);
            } catch (const std::runtime_error &e) {
                why += std::string("cgroup2: ") + e.what();
            }
        }
        if ((mechanisms & policy_cgroup1) != 0) {
            try {
                install_cgroup1(own, denied);
            } catch (const std::runtime_error &e) {
                why += std::string(why.empty() ? "" : "; ") + "cgroup1 devices: " + e.what();
            }
        }
        if (installed_ == 0) throw std::runtime_error("no kernel deny list for the real watchdogs (" + why + ")");
        watch_tree();
        // Into the fenced cgroups last: what failed before left us where we were.
        for (const std::string &procs : own_procs_) {
            // Writing 0 to cgroup.procs moves the process that writes.
            if (!write_text(procs.c_str(), "0")) throw std::runtime_error(failure("joining " + procs));
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the cleanup has to
        // happen here.
        release();
        throw;
    }
}

device_fence::~device_fence() { release(); }

void device_fence::release() {
    // Back to the cgroups we came from first: a cgroup that still holds a process cannot be
    // removed.
    for (const std::string &procs : home_procs_) write_text(procs.c_str(), "0");
    home_procs_.clear();
    for (const int fd : tree_procs_) close(fd);
    tree_procs_.clear();
    if (watcher_pipe_ >= 0) {
        close(watcher_pipe_);  // the watcher takes it from here
        watcher_pipe_ = -1;
    } else {
        if (!tree_kill_.empty()) write_text(tree_kill_.c_str(), "1");
        for (const std::string &directory : made_) {
            // Killed processes take a moment to leave their cgroup, and until then rmdir answers
            // EBUSY; the wait is bounded at 100 rounds, and any other error ends it.
            for (int round = 0; round < 100 && rmdir(directory.c_str()) != 0 && errno == EBUSY; ++round)
                pause_briefly();
        }
    }
    made_.clear();
}

void device_fence::install_cgroup2(const std::string &own, const std::vector<denied_device> &denied) {
    if (own.empty()) throw std::runtime_error("no cgroup2 hierarchy is mounted");
    const std::string directory = make_own_cgroup(own);
    // Two levels: this process joins directory and the tree joins the child, so the device program
    // on directory governs both, while freezing and killing reach the tree alone.
    const std::string tree = directory + "/tree";
    // made_ is kept in the order of removal, a child before its parent. Each directory is entered
    // as soon as it exists, so a failure in a later step still gets it removed.
    made_.insert(made_.begin(), directory);
    if (mkdir(tree.c_str(), 0755) != 0) throw std::runtime_error(failure("making " + tree));
    made_.insert(made_.begin(), tree);

    attach_device_program(directory, denied);

    const int procs = open((tree + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) throw std::runtime_error(failure("opening " + tree + "/cgroup.procs"));
    tree_procs_.push_back(procs);
    tree_ = tree;
    tree_kill_ = tree + "/cgroup.kill";
    // Recorded only after every step that can throw on a system call, so the constructor does not
    // join a cgroup whose deny list failed to install.
    own_procs_.push_back(directory + "/cgroup.procs");
    home_procs_.push_back(own + "/cgroup.procs");
    installed_ |= policy_cgroup2;
}

void device_fence::install_cgroup1(const own_cgroups &own, const std::vector<denied_device> &denied) {
    if (own.devices.empty()) throw std::runtime_error("no devices controller is mounted");
    const std::string directory = make_own_cgroup(own.devices);
    made_.push_back(directory);
    deny_in_devices_cgroup(directory, denied);
    // The tree gets no devices cgroup of its own: a child starts in the cgroup of its parent, so
    // whatever this process forks after joining is covered.
    own_procs_.push_back(directory + "/cgroup.procs");
    home_procs_.push_back(own.devices + "/cgroup.procs");
    installed_ |= policy_cgroup1;
    // Without cgroup.kill, the freezer holds the tree still while it is killed.
    if ((installed_ & policy_cgroup2) != 0 || own.freezer.empty()) return;
    std::string freezer;
    try {
        freezer = make_own_cgroup(own.freezer);
    } catch (const std::runtime_error &) {
        return;  // killed one by one, then
    }
    made_.insert(made_.begin(), freezer);
    const int procs = open((freezer + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    // If the file cannot be opened, freezer_ stays empty and the tree counts as having no freezer;
    // the directory is still in made_ and goes with the rest.
    if (procs >= 0) {
        tree_procs_.push_back(procs);
        freezer_ = freezer;
    }
}

void device_fence::watch_tree() {
    // The init of a pid namespace has no parent to share; its death ends
    // every process of the namespace, the tree included.
    if (getpid() == 1) return;
    // Built from what both installs recorded, so it has to follow them. The directories are handed
    // over in their order of removal, and an empty path stands for a kill file or freezer that is
    // not there.
    watcher_plan plan{tree_kill_, freezer_.empty() ? std::string() : freezer_ + "/freezer.state", made_, {}};
    for (const std::string &directory : made_) plan.procs.push_back(directory + "/cgroup.procs");
    watcher_pipe_ = start_watcher(plan);
}

// False without a kill file or a freezer means that nothing was done, and the caller needs another
// way to end the tree.
bool device_fence::kill_tree() const {
    if (!tree_kill_.empty()) return write_text(tree_kill_.c_str(), "1");
    if (freezer_.empty()) return false;
    const std::string state = freezer_ + "/freezer.state", procs = freezer_ + "/cgroup.procs";
    write_text(state.c_str(), "FROZEN");
    // Frozen, the tree cannot fork; what was not yet frozen is killed after.
    kill_listed_once(procs.c_str());
    // A process frozen by the v1 freezer does not act on SIGKILL until it is thawed, so the first
    // round of kills takes effect here.
    write_text(state.c_str(), "THAWED");
    kill_listed_once(procs.c_str());
    return true;
}

tree_freezer device_fence::freezer_kind() const {
    // At most one kind is ever set up, since install_cgroup1 makes no freezer once cgroup2 is
    // installed.
    if (!tree_.empty()) return tree_freezer::cgroup2;
    return freezer_.empty() ? tree_freezer::none : tree_freezer::cgroup1;
}

// True means that the request was written, not that the tree has stopped: freezing goes on after
// the write, and frozen() tells when it is complete.
bool device_fence::hold(bool still) const {
    switch (freezer_kind()) {
    case tree_freezer::cgroup2: return write_text((tree_ + "/cgroup.freeze").c_str(), still ? "1" : "0");
    case tree_freezer::cgroup1: return write_text((freezer_ + "/freezer.state").c_str(), still ? "FROZEN" : "THAWED");
    case tree_freezer::none: break;
    }
    return false;
}

bool device_fence::frozen() const {
    switch (freezer_kind()) {
    case tree_freezer::cgroup2: {
        std::istringstream events(read_text(tree_ + "/cgroup.events"));
        for (std::string line; std::getline(events, line);) {
            if (line == "frozen 1") return true;
        }
        return false;
    }
    // While some tasks are still running the state reads FREEZING, which does not match; comparing
    // the start alone passes over the newline at the end.
    case tree_freezer::cgroup1: return read_text(freezer_ + "/freezer.state").starts_with("FROZEN");
    case tree_freezer::none: break;
    }
    return false;
}

// To be called by the process that is to join, as 0 stands for the writer. It uses descriptors
// opened beforehand and allocates nothing, which suits a child between fork and exec. The result
// is 0 or the errno of the first write that failed, and later cgroups are then not tried.
int device_fence::join_tree() const noexcept {
    for (const int procs : tree_procs_) {
        if (write(procs, "0", 1) != 1) return errno;
    }
    return 0;
}

}  // namespace revozavoz::emulator
