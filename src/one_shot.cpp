// Notifications that open the device for one command and close it again.
#include "client_handle.hpp"
#include "command_writer.hpp"
#include "constants.hpp"
#include "device_channel.hpp"
#include "export.hpp"
#include "revozavoz.h"

#include <unistd.h>

using namespace revozavoz;

namespace {

// The result is fixed before the close, so a failing close cannot change it.
template <typename Send>
int32_t over_one_shot_connection(Send send) {
    const int32_t fd = open_watchdog_device();
    if (fd < 0) return fd;
    const int32_t result = send(fd);
    close(fd);
    return result;
}

}  // namespace

REVOZAVOZ_API int32_t watchdog_init_start(int32_t number) {
    if (number < 0) return WATCHDOG_ERR_TIMEOUT;
    return over_one_shot_connection([number](int fd) { return write_command(fd, init_start_prefix, number); });
}

REVOZAVOZ_API int32_t watchdog_init_done(void) {
    return over_one_shot_connection([](int fd) { return write_command(fd, init_done_command); });
}

REVOZAVOZ_API int32_t watchdog_announce(const char *name, int32_t timeout) {
    if (timeout < 0) return WATCHDOG_ERR_TIMEOUT;
    const auto name_length = measure_name(name);
    if (name_length < 0) return WATCHDOG_ERR_NAME;
    return over_one_shot_connection([&](int fd) {
        const int32_t started = write_command(fd, start_prefix, name, static_cast<std::size_t>(name_length));
        if (started != WATCHDOG_OK) return started;
        // A refused or failed timeout is not the announcement's failure; a
        // timeout of 0 is refused there before anything is written.
        watchdog_settimeout(handle_of(fd), timeout);
        return WATCHDOG_OK;
    });
}
