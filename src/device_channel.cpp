/*
 * Checks the node's file type and device number before opening it, so a missing or unsuitable node
 * gives WATCHDOG_ERR_BADFD and only a failing open gives WATCHDOG_ERR_OPEN.
 */
#include "device_channel.hpp"

#include "constants.hpp"
#include "revozavoz.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace revozavoz {

const char *find_watchdog_device() {
    struct stat status;
    if (stat(device_path, &status) == 0 && fault_of_node(status.st_mode, status.st_rdev) == node_fault::none) {
        return device_path;
    }
    // Set by hand, since a stat that succeeds on an unsuitable node leaves no errno.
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
