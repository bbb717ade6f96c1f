// The kernel's refusal of real watchdogs by device number: which numbers it
// refuses. As root, the simulator and the program tree run in cgroups of
// their own whose device policy refuses each of them (device_fence.hpp).
#pragma once

#include "emulator/watchdog_nodes.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace revozavoz::emulator {

// A character device that the tree may not open or make, by number.
struct denied_device {
    unsigned major = 0;
    std::optional<unsigned> minor;  // none: every minor of the major
    std::string reason;
    bool covers(dev_t rdev) const;
};

// The major that /proc/devices names "watchdog" among its character devices.
std::optional<unsigned> watchdog_class_major(const std::string &proc_devices);

// Every number of set (misc 10:130 among them) and every minor of the class major.
std::vector<denied_device> build_deny_list(const watchdog_set &set, std::optional<unsigned> class_major);
// The same with this machine's class major.
std::vector<denied_device> machine_deny_list(const watchdog_set &set);
const denied_device *find_denied(const std::vector<denied_device> &list, dev_t rdev);

}  // namespace revozavoz::emulator
