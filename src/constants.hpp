// The library's own sizes; the device's facts and words are shared with the
// emulator and the tools.
#pragma once

#include "revozavoz.h"
#include "revozavoz/device_facts.hpp"

#include <cstddef>

namespace revozavoz {

// "register " followed by the longest name is the longest command.
inline constexpr std::size_t longest_command = register_prefix.size() + WATCHDOG_NAME_MAX;

}  // namespace revozavoz
