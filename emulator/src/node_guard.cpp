/*
 * Finds this machine's watchdogs and judges what a resolved path leads to. find_watchdogs gathers
 * nodes, known by file identity, and device numbers from the device path, the kernel's watchdog
 * class, the caller's extra paths and a search of the device directory. The guard takes that set
 * over and splits its nodes into emulated and marked identities; placeholders join the same two
 * lists. judge compares a finished walk with these lists and falls back on sysfs for a number that
 * was not recorded.
 */
#include "node_guard.hpp"

#include "emulator/device.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

constexpr const char *class_directory = "/sys/class/watchdog";
// The node's directory and name, both from its one path.
constexpr std::string_view node_path = device_path;
// One past the last slash: for /dev/watchdog this would be 5, so the name starts at index 5 and
// the directory is the 4 characters before the slash.
constexpr std::size_t name_offset = node_path.rfind('/') + 1;
constexpr const char *device_name = device_path + name_offset;  // its tail, NUL-terminated
std::string device_directory() { return std::string(node_path.substr(0, name_offset - 1)); }
// How deep /dev is searched for other names of a watchdog (/dev/misc/watchdog).
constexpr int search_depth = 2;

file_identity identity_of(const struct stat &status) { return {status.st_dev, status.st_ino}; }

// A watchdog that appeared after the start (a module loaded meanwhile) is
// known by its class. No allocation: the supervisor asks while a target waits.
bool in_watchdog_class(dev_t rdev) {
    // Two ten-digit numbers give the longest text, 14 + 10 + 1 + 10 + 10 = 45 characters, so it
    // fits with its terminator.
    char name[64];
    std::snprintf(name, sizeof name, "/sys/dev/char/%u:%u/subsystem", major(rdev), minor(rdev));
    char target[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = readlink(name, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char *last = std::strrchr(target, '/');
    return std::strcmp(last != nullptr ? last + 1 : target, "watchdog") == 0;
}

std::string resolved(const std::string &path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

bool known(const watchdog_set &set, const file_identity &identity) {
    return std::any_of(set.nodes.begin(), set.nodes.end(),
                       [&](const watchdog_node &node) { return node.identity == identity; });
}

void add_number(watchdog_set &set, dev_t rdev, std::string reason) {
    // The first reason recorded for a number stays; another source of the same number adds
    // nothing.
    const bool seen = std::any_of(set.numbers.begin(), set.numbers.end(),
                                  [rdev](const watchdog_number &n) { return n.rdev == rdev; });
    if (!seen) set.numbers.push_back({rdev, std::move(reason)});
}

void add_node(watchdog_set &set, const std::string &path, const struct stat &status, std::string reason,
              bool is_device_path, bool named = false) {
    // One file met under several names becomes one node, and the first call decides its path,
    // reason and flags. find_watchdogs therefore adds the device path first: met first by the
    // search, it would lack is_device_path and its identity would be refused instead of emulated.
    if (known(set, identity_of(status))) return;
    watchdog_node node;
    node.path = resolved(path);
    node.reason = std::move(reason);
    node.device = S_ISCHR(status.st_mode);
    node.rdev = node.device ? status.st_rdev : 0;
    node.identity = identity_of(status);
    node.is_device_path = is_device_path;
    node.named = named;
    set.nodes.push_back(std::move(node));
}

// "MAJOR:MINOR\n" of a class device.
bool read_number(const std::string &path, dev_t &rdev) {
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    unsigned major_number = 0, minor_number = 0;
    const bool read = std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    std::fclose(file);
    // After a failed parse this holds no real number, so rdev counts only when the result is true.
    rdev = makedev(major_number, minor_number);
    return read;
}

void search(watchdog_set &set, const std::string &directory, dev_t filesystem, int depth) {
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    while (const dirent *entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = directory + "/" + entry->d_name;
        struct stat status {};
        // lstat does not follow a symbolic link, which is then neither a directory nor a character
        // device and is passed over; the search cannot loop through links.
        if (lstat(path.c_str(), &status) != 0) continue;
        // A node bound from elsewhere counts; other filesystems' trees do not.
        if (S_ISDIR(status.st_mode) && depth > 1 && status.st_dev == filesystem) {
            // From a depth of 2, the top directory and its direct subdirectories are listed; at
            // depth 1 no directory is entered.
            search(set, path, filesystem, depth - 1);
        } else if (S_ISCHR(status.st_mode)) {
            // Only a number already in the set makes a node count, so the search has to come after
            // the numbers are collected.
            const auto number = std::find_if(set.numbers.begin(), set.numbers.end(),
                                             [&](const watchdog_number &n) { return n.rdev == status.st_rdev; });
            if (number != set.numbers.end()) add_node(set, path, status, number->reason, false);
        }
    }
    closedir(listing);
}

}  // namespace

watchdog_set find_watchdogs(const std::vector<std::string> &extra) {
    watchdog_set set;
    const std::string device = device_path;
    struct stat status {};
    if (stat(device.c_str(), &status) == 0) {
        add_node(set, device, status, "the node at " + device, true);
        if (S_ISCHR(status.st_mode)) add_number(set, status.st_rdev, "a node of " + device + "'s device number");
    }
    // Added whether or not a node or class entry shows it, so that a node of this number made
    // later is refused too.
    add_number(set, makedev(misc_major, watchdog_misc_minor), "misc 10:130, a watchdog");
    if (DIR *listing = opendir(class_directory)) {
        while (const dirent *entry = readdir(listing)) {
            if (entry->d_name[0] == '.') continue;
            dev_t rdev = 0;
            if (read_number(std::string(class_directory) + "/" + entry->d_name + "/dev", rdev)) {
                add_number(set, rdev, std::string(entry->d_name) + " of the kernel's watchdog class");
            }
        }
        closedir(listing);
    }
    for (const std::string &path : extra) {
        // The other sources may be absent, but a path asked for by name must exist: going on would
        // leave it silently unprotected.
        if (stat(path.c_str(), &status) != 0) {
            throw std::runtime_error("cannot protect " + path + ": " + std::strerror(errno));
        }
        if (S_ISDIR(status.st_mode)) throw std::runtime_error("cannot protect " + path + ": it is a directory");
        add_node(set, path, status, "a node protected by name (" + path + ")", false, true);
        if (S_ISCHR(status.st_mode)) add_number(set, status.st_rdev, "a node of the device number of " + path);
    }
    struct stat top {};
    const std::string directory = device_directory();
    if (stat(directory.c_str(), &top) == 0) search(set, directory, top.st_dev, search_depth);
    return set;
}

// cppcheck-suppress passedByValue ; its lists are moved into the guard
node_guard::node_guard(watchdog_set watchdogs)
    : nodes_(std::move(watchdogs.nodes)), numbers_(std::move(watchdogs.numbers)) {
    struct stat status {};
    if (stat(device_directory().c_str(), &status) == 0) dev_directory_ = identity_of(status);
    for (const watchdog_node &node : nodes_) {
        if (node.is_device_path) {
            emulated_.push_back(node.identity);
        } else {
            marked_.push_back({node.identity, node.reason});
        }
    }
}

void node_guard::add_placeholder(std::size_t index, file_identity placeholder) {
    // The real node's identity stays in its list and the placeholder is judged like the node it
    // covers. An index past the nodes makes at() throw.
    const watchdog_node &node = nodes_.at(index);
    if (node.is_device_path) {
        emulated_.push_back(placeholder);
    } else {
        marked_.push_back({placeholder, node.reason});
    }
}

node_guard::judgement node_guard::judge(const walk_result &walk) const {
    // A failed walk is answered as other, so a caller must look at walk.error itself before
    // letting a call through.
    if (walk.error != 0) return {};
    // Found by name in /dev, whichever way the path went (a bind of /dev too).
    if (std::strcmp(walk.name, device_name) == 0 && identity_of(walk.holder) == dev_directory_) {
        return {kind::emulated, nullptr};
    }
    // The name test above needs no handle; what follows rests on walk.status.
    if (walk.handle < 0) return {};
    const file_identity identity = identity_of(walk.status);
    // This has to precede the number test: the device path's own number is in numbers_ as well,
    // and would turn the emulated node into a refused one.
    if (std::find(emulated_.begin(), emulated_.end(), identity) != emulated_.end()) return {kind::emulated, nullptr};
    if (S_ISCHR(walk.status.st_mode)) {
        if (const char *reason = protected_number(walk.status.st_rdev)) return {kind::refused, reason};
    }
    // Catches what has no device number to go by, such as a placeholder or a regular file
    // protected by name.
    const auto mark =
        std::find_if(marked_.begin(), marked_.end(), [&](const marked &m) { return m.identity == identity; });
    // The reason points into marked_, which add_placeholder may reallocate, so it must not be kept
    // across that call.
    if (mark != marked_.end()) return {kind::refused, mark->reason.c_str()};
    return {};
}

const char *node_guard::protected_number(dev_t rdev) const {
    const auto found =
        std::find_if(numbers_.begin(), numbers_.end(), [rdev](const watchdog_number &n) { return n.rdev == rdev; });
    if (found != numbers_.end()) return found->reason.c_str();
    // Asked on each miss and not remembered, so a watchdog registered after the start is
    // recognised.
    return in_watchdog_class(rdev) ? "a device of the kernel's watchdog class" : nullptr;
}

}  // namespace revozavoz::emulator
