// The real watchdogs of this machine, which nothing run under the emulator may
// open: opening one arms it, and the board may reset.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace revozavoz::emulator {

struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_identity &) const = default;
};

struct watchdog_node {
    std::string path;     // where it is, links resolved
    std::string reason;   // why it counts as a watchdog, for the log
    bool device = false;  // a character device: rdev is protected wherever it appears
    dev_t rdev = 0;
    file_identity identity;       // of the node itself
    bool is_device_path = false;  // the node at /dev/watchdog: answered by the emulated device
    bool named = false;           // one of the extra nodes, named by the caller
};

// /dev/watchdog's own number is misc 10:130, whichever driver is behind it.
inline constexpr unsigned watchdog_misc_minor = 130;

struct watchdog_number {
    dev_t rdev = 0;
    std::string reason;
};

struct watchdog_set {
    std::vector<watchdog_node> nodes;      // that exist: to be masked where the program runs
    std::vector<watchdog_number> numbers;  // protected device numbers, misc 10:130 included
};

// /dev/watchdog itself, the character devices of the kernel's watchdog class
// (/sys/class/watchdog), misc 10:130, every node in /dev with one of their
// device numbers, and each of extra (a board's own nodes). Throws
// std::runtime_error naming the path when one of extra cannot be examined
// or is a directory.
watchdog_set find_watchdogs(const std::vector<std::string> &extra);

}  // namespace revozavoz::emulator
