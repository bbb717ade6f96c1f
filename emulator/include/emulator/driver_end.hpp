// The driver's end of an emulated connection, as its owner reads it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace revozavoz::emulator {

// One record from a driver end, without blocking: its length; 0 at end of
// file or for an empty record; -1 with errno otherwise (EAGAIN: nothing
// waiting). A client that closes with an event byte unread leaves
// ECONNRESET, reported once and ahead of the records still queued, so it is
// passed over here, as EINTR is.
inline ssize_t receive_record(int driver_end, void *buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = recv(driver_end, buffer, size, MSG_DONTWAIT);
        if (got >= 0 || (errno != ECONNRESET && errno != EINTR)) return got;
    }
}

}  // namespace revozavoz::emulator
