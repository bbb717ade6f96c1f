// A client handle is its descriptor plus one, so that 0 is never a handle.
#pragma once

#include <cstdint>

namespace revozavoz {

inline constexpr int no_descriptor = -1;

// The descriptor behind a handle, or no_descriptor for a handle below 1.
inline constexpr int descriptor_of(int32_t handle) { return handle < 1 ? no_descriptor : handle - 1; }

inline constexpr int32_t handle_of(int fd) { return fd + 1; }

}  // namespace revozavoz
