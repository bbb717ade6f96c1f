#include "device_channel.hpp"

#include "constants.hpp"
#include "revozavoz.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace revozavoz {

const char *find_watchdog_device() {
    struct stat status;
    // stat, not lstat: a link to a usable node is usable.
    if (stat(device_path, &status) == 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) != misc_device_major) {
        return device_path;
    }
    errno = ENODEV;
    return nullptr;
}

int32_t open_watchdog_device() {
    const char *path = find_watchdog_device();
    if (path == nullptr) return WATCHDOG_ERR_BADFD;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    return fd < 0 ? WATCHDOG_ERR_OPEN : fd;
}

}  // namespace revozavoz
