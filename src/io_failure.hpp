// The one rule that turns a failed read or write into a result code.
#pragma once

#include "revozavoz.h"

#include <cerrno>
#include <cstdint>
#include <sys/types.h>

namespace revozavoz {

inline int32_t code_of_io_error(int error) { return error == EBADF ? WATCHDOG_ERR_BADFD : WATCHDOG_ERR_MISC; }

// Call straight after the write or read, so nothing can change errno first.
// Any count of 0 or more is success: short writes are not detected.
inline int32_t result_of_io(ssize_t count) { return count >= 0 ? WATCHDOG_OK : code_of_io_error(errno); }

}  // namespace revozavoz
