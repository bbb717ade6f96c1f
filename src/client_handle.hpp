// A client handle is its descriptor plus one, so that 0 is never a handle.
#pragma once

#include "revozavoz.h"

#include <cstdint>

namespace revozavoz {

// The one decoding rule: a handle below 1 is refused before anything else
// is looked at; any other is the descriptor plus one, used as it is.
template <typename Act>
inline int32_t on_descriptor(int32_t handle, Act act) {
    if (handle < 1) return WATCHDOG_ERR_BADFD;
    return act(static_cast<int>(handle - 1));
}

inline constexpr int32_t handle_of(int fd) { return fd + 1; }

}  // namespace revozavoz
