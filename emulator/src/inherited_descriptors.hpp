// What the program would inherit from us that reaches past the emulator:
// a descriptor of a protected device opened before we started (the shell's
// "exec 5>/dev/watchdog0"), or an io_uring, whose requests no filter sees.
#pragma once

#include "device_policy.hpp"

#include <string>
#include <vector>

namespace revozavoz::emulator {

// Every descriptor open here without close-on-exec. Empty when none is a
// hazard, else a one-line reason that names the descriptor. As root, a
// directory is one too: it walks the mounts outside the tree's own, up to the
// host's /proc, where a program that drops root to another user may open
// that user's processes outside (/proc/PID/mem); and so is a working
// directory in the host's /proc, which the tree's own covers but does not move,
// and a procfs mounted anywhere but /proc, which the tree's mounts copy.
std::string inherited_hazard(const std::vector<denied_device> &denied, bool as_root);

}  // namespace revozavoz::emulator
