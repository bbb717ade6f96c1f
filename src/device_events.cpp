// Taking device events: one byte per call, in the mode the call needs.
#include "client_handle.hpp"
#include "export.hpp"
#include "io_failure.hpp"
#include "revozavoz.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace revozavoz;

namespace {

// The mode stays on the open file description after the call. The flags are
// written back whole, and only when the mode must change.
void set_blocking_mode(int fd, bool nonblocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return;
    if (((flags & O_NONBLOCK) != 0) != nonblocking) fcntl(fd, F_SETFL, flags ^ O_NONBLOCK);
}

ssize_t read_one_event(int fd) {
    unsigned char event;
    return read(fd, &event, 1);
}

}  // namespace

REVOZAVOZ_API int32_t watchdog_wait(int32_t handle) {
    return on_descriptor(handle, [](int fd) {
        set_blocking_mode(fd, false);
        // End of file counts as an event, too.
        if (read_one_event(fd) >= 0) return 1;
        return code_of_io_error(errno);
    });
}

REVOZAVOZ_API int32_t watchdog_poll(int32_t handle) {
    return on_descriptor(handle, [](int fd) {
        set_blocking_mode(fd, true);
        if (read_one_event(fd) >= 0) return 1;
        const int error = errno;
        if (error == EAGAIN) return 0;
        return code_of_io_error(error);
    });
}
