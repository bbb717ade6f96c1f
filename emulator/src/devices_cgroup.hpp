// The cgroup v1 device policy: the devices controller's deny and allow lists.
#pragma once

#include "device_policy.hpp"

#include <string>
#include <vector>

namespace revozavoz::emulator {

// Denies every denied device in the devices cgroup at directory, and makes
// sure that nothing the cgroup above allows still lets one through. Throws
// std::runtime_error.
void deny_in_devices_cgroup(const std::string &directory, const std::vector<denied_device> &denied);

}  // namespace revozavoz::emulator
