/*
 * Forwards the registration's calls to the C library, lending names as C strings for the length of
 * the call and handing its results back unchanged.
 */
#include "watchdog_port.hpp"

#include "revozavoz.h"

#include <unistd.h>

namespace revozavoz::cli {

std::int32_t library_port::register_client(const std::string &name) { return watchdog_register(name.c_str()); }

std::int32_t library_port::set_timeout(std::int32_t handle, std::int32_t units) {
    return watchdog_settimeout(handle, units);
}

std::int32_t library_port::trigger(std::int32_t handle) { return watchdog_trigger(handle); }

std::int32_t library_port::release(std::int32_t handle) { return watchdog_release(handle); }

std::int32_t library_port::announce(const std::string &name, std::int32_t units) {
    return watchdog_announce(name.c_str(), units);
}

// Goes around watchdog_release: the descriptor is looked up from the handle and closed directly.
void library_port::close_unreleased(std::int32_t handle) { close(watchdog_get_fd(handle)); }

}  // namespace revozavoz::cli
