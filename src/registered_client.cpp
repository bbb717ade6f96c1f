// A registration is nothing but the open descriptor behind its handle.
#include "client_handle.hpp"
#include "command_writer.hpp"
#include "constants.hpp"
#include "device_channel.hpp"
#include "export.hpp"
#include "revozavoz.h"

#include <climits>
#include <unistd.h>

using namespace revozavoz;

REVOZAVOZ_API int32_t watchdog_register(const char *name) {
    const auto name_length = measure_name(name);
    if (name_length < 0) return WATCHDOG_ERR_NAME;
    const int32_t fd = open_watchdog_device();
    if (fd < 0) return fd;
    const int32_t written = write_command(fd, register_prefix, name, static_cast<std::size_t>(name_length));
    if (written != WATCHDOG_OK) {
        close(fd);
        return written;
    }
    return handle_of(fd);
}

REVOZAVOZ_API int32_t watchdog_get_fd(int32_t handle) {
    // handle - 1 would overflow for the most negative handle.
    return handle == INT32_MIN ? INT32_MIN : handle - 1;
}

REVOZAVOZ_API int32_t watchdog_release(int32_t handle) {
    return on_descriptor(handle, [](int fd) {
        const int32_t written = write_command(fd, release_command);
        // A failed release keeps the registration, so it can be tried again.
        if (written != WATCHDOG_OK) return written;
        close(fd);
        return WATCHDOG_OK;
    });
}

REVOZAVOZ_API int32_t watchdog_settimeout(int32_t handle, int32_t timeout) {
    return on_descriptor(handle, [timeout](int fd) {
        if (timeout < 1) return WATCHDOG_ERR_TIMEOUT;
        return write_command(fd, timeout_prefix, timeout);
    });
}

REVOZAVOZ_API int32_t watchdog_trigger(int32_t handle) {
    return on_descriptor(handle, [](int fd) { return write_command(fd, trigger_command); });
}
