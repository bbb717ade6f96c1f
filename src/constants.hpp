// The device's fixed facts and the command words, in one place.
#pragma once

#include "revozavoz.h"

#include <cstddef>
#include <string_view>

namespace revozavoz {

inline constexpr const char device_path[] = "/dev/watchdog";

// Linux miscellaneous devices: there the kernel's own watchdog lives, not ours.
inline constexpr unsigned misc_device_major = 10;

inline constexpr std::string_view init_start_prefix = "init-start ";
inline constexpr std::string_view init_done_command = "init-done";
inline constexpr std::string_view register_prefix = "register ";
inline constexpr std::string_view timeout_prefix = "timeout ";
inline constexpr std::string_view start_prefix = "start ";
inline constexpr std::string_view trigger_command = "trigger";
inline constexpr std::string_view release_command = "release";

// "register " followed by the longest name is the longest command.
inline constexpr std::size_t longest_command = register_prefix.size() + WATCHDOG_NAME_MAX;

}  // namespace revozavoz
