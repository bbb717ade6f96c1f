// The device's fixed facts, defined once for the library, the emulator and
// the tools: where the node is, which node is never ours, and the command
// words. Header-only and free of allocation, so the library may use it.
#pragma once

#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// Why a node, as stat(2) (not lstat: a link to a usable node is usable)
// describes it, is not one the library opens.
enum class node_fault {
    none,
    not_character_device,
    kernel_watchdog,  // of the misc major: opening it would arm the kernel's watchdog
};

inline node_fault fault_of_node(mode_t mode, dev_t rdev) {
    if (!S_ISCHR(mode)) return node_fault::not_character_device;
    if (major(rdev) == misc_device_major) return node_fault::kernel_watchdog;
    return node_fault::none;
}

}  // namespace revozavoz
