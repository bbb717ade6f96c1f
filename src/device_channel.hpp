// Locating and opening the watchdog device node.
#pragma once

#include <cstdint>

namespace revozavoz {

// The device path when it names a usable node (a character device whose
// major is not the misc major); otherwise null, with errno set to ENODEV.
const char *find_watchdog_device();

// A new descriptor (O_RDWR | O_CLOEXEC, blocking); WATCHDOG_ERR_BADFD when no
// usable node exists; WATCHDOG_ERR_OPEN when the open fails, errno from it.
int32_t open_watchdog_device();

}  // namespace revozavoz
