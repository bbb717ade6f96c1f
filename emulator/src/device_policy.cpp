/*
 * Builds the list of character device numbers to refuse and looks numbers up in it. The watchdog
 * class's major, parsed from the text of /proc/devices, goes in first as an entry without a minor,
 * and further numbers are added only when no entry covers them yet. Lookups go through covers(),
 * because one entry may stand for a whole major.
 */
#include "device_policy.hpp"

#include "emulator/device.hpp"
#include "kernel_files.hpp"

#include <algorithm>
#include <sstream>
#include <sys/sysmacros.h>

namespace revozavoz::emulator {

bool denied_device::covers(dev_t rdev) const { return ::major(rdev) == major && (!minor || ::minor(rdev) == *minor); }

std::optional<unsigned> watchdog_class_major(const std::string &proc_devices) {
    std::istringstream lines(proc_devices);
    bool characters = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // A line ending in a colon heads a section. Block devices have majors of their own, so a
        // name found under another heading does not count.
        if (line.back() == ':') {
            characters = line == "Character devices:";
            continue;
        }
        std::istringstream fields(line);
        unsigned number = 0;
        std::string name;
        if (characters && fields >> number >> name && name == "watchdog") return number;
    }
    return std::nullopt;
}

std::vector<denied_device> build_deny_list(const watchdog_set &set, std::optional<unsigned> class_major) {
    std::vector<denied_device> list;
    // First, so that add() skips what it covers: with class major 250, a number 250:0 gets no
    // entry of its own.
    if (class_major) list.push_back({*class_major, std::nullopt, "the watchdog class's major"});
    auto add = [&list](dev_t rdev, const std::string &reason) {
        if (find_denied(list, rdev) == nullptr) list.push_back({::major(rdev), ::minor(rdev), reason});
    };
    add(makedev(misc_major, watchdog_misc_minor), "misc 10:130, a watchdog");
    for (const watchdog_number &number : set.numbers) add(number.rdev, number.reason);
    return list;
}

std::vector<denied_device> machine_deny_list(const watchdog_set &set) {
    return build_deny_list(set, watchdog_class_major(read_text("/proc/devices")));
}

const denied_device *find_denied(const std::vector<denied_device> &list, dev_t rdev) {
    const auto found =
        std::find_if(list.begin(), list.end(), [rdev](const denied_device &d) { return d.covers(rdev); });
    // The pointer leads into list, so it holds only while list lives and is not changed.
    return found != list.end() ? &*found : nullptr;
}

}  // namespace revozavoz::emulator
