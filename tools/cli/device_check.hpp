// Whether the watchdog device node is usable, and if not, why.
#pragma once

#include <string>

namespace revozavoz::cli {

struct device_verdict {
    bool usable = false;
    // "/dev/watchdog is ..." in either case.
    std::string text;
};

// Tests the node as the library does (stat, file type, major number) and
// only then opens it, with the library's flags, and closes it at once
// without writing a command. A node of major 10 is never opened: opening the
// kernel's standard watchdog arms it.
device_verdict check_device();

}  // namespace revozavoz::cli
