// The cgroup v2 device policy: a BPF program that refuses every access to a
// denied character device and allows the rest, attached to a cgroup.
#pragma once

#include "device_policy.hpp"

#include <string>
#include <vector>

namespace revozavoz::emulator {

// Loads the program and attaches it to the cgroup at directory, beside any
// other. Throws std::runtime_error.
void attach_device_program(const std::string &directory, const std::vector<denied_device> &denied);

}  // namespace revozavoz::emulator
