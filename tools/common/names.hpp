// Signals and errno values as both tools print and take them: "SIGRTMIN+2",
// "EBUSY" or 16, "Device or resource busy".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace revozavoz::tools {

// "SIGABRT" for 6, "SIGRTMIN+N" for a real-time signal, "signal N" for one
// without a name.
std::string signal_name(int signal_number);

// The largest errno a seccomp reply can carry.
inline constexpr int largest_errno = 4095;

// "EBUSY", or the number in decimal when the value has no name.
std::string errno_name(int error);
// "Device or resource busy": the message, thread-safe unlike strerror.
std::string errno_message(int error);
// A name such as "EBUSY" or a decimal number, 1..largest_errno.
std::optional<int> parse_errno(std::string_view text);

}  // namespace revozavoz::tools
