// errno values as the user types and reads them: "EBUSY" or 16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The largest errno a seccomp reply can carry.
inline constexpr int largest_errno = 4095;

// "EBUSY", or the number in decimal when the value has no name.
std::string errno_name(int error);
// "Device or resource busy": the message, thread-safe unlike strerror.
std::string errno_message(int error);
// A name such as "EBUSY" or a decimal number, 1..largest_errno.
std::optional<int> parse_errno(std::string_view text);

}  // namespace sim
