// Each operation of the library beside the bare system calls that carry the
// same bytes, and beside the same command through dprintf. Shared by the
// benchmark and by the instruction and system-call probe, so both measure
// exactly the same calls.
#pragma once

#include "revozavoz.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz_bench {

inline constexpr const char device[] = "/dev/watchdog";
inline constexpr const char client_name[] = "bench-client";
inline constexpr int32_t timeout = 30;
inline constexpr int32_t start_number = 7;

// A descriptor of the device that lives as long as a benchmark, for the
// operations that act on a handle.
struct session {
    int fd = -1;
    int32_t handle() const { return fd + 1; }
};

inline int open_device() { return open(device, O_RDWR | O_CLOEXEC); }

// What the library does, call for call, without the library: the node is
// tested, opened, written and closed.
inline int bare_open_tested() {
    struct stat status;
    if (stat(device, &status) != 0) return -1;
    return open_device();
}

// A caller of the bare system call looks at its result, as the library
// does; without this the compiler turns the bare side into a tail call and
// the comparison is with code nobody would ship.
inline long outcome(ssize_t count) { return count < 0 ? -errno : 0; }

template <std::size_t N>
inline long bare_write(int fd, const char (&text)[N]) {
    return outcome(write(fd, text, N - 1));
}

// The bare and dprintf sides of a connection that opens, sends and closes,
// as the library's one-shots and registration do. send gives the outcome of
// the first command.
template <typename Send>
inline long over_bare_connection(Send send) {
    const int fd = bare_open_tested();
    const long n = send(fd);
    close(fd);
    return n;
}

// How each variant of an operation is called; every function takes the
// benchmark's session and returns something the compiler must keep.
using call = long (*)(session &);

struct operation {
    const char *name;
    call library;
    call bare;
    call formatted;      // the same command through dprintf
    double time_budget;  // library time / bare time
};

namespace calls {

// One-shot notifications.
inline long init_start_library(session &) { return watchdog_init_start(start_number); }
inline long init_start_bare(session &) {
    return over_bare_connection([](int fd) { return bare_write(fd, "init-start 7"); });
}
inline long init_start_formatted(session &) {
    return over_bare_connection([](int fd) { return outcome(dprintf(fd, "init-start %d", start_number)); });
}

inline long init_done_library(session &) { return watchdog_init_done(); }
inline long init_done_bare(session &) {
    return over_bare_connection([](int fd) { return bare_write(fd, "init-done"); });
}
inline long init_done_formatted(session &) {
    return over_bare_connection([](int fd) { return outcome(dprintf(fd, "init-done")); });
}

inline long announce_library(session &) { return watchdog_announce(client_name, timeout); }
inline long announce_bare(session &) {
    return over_bare_connection([](int fd) {
        const long n = bare_write(fd, "start bench-client");
        bare_write(fd, "timeout 30");
        return n;
    });
}
inline long announce_formatted(session &) {
    return over_bare_connection([](int fd) {
        const long n = outcome(dprintf(fd, "start %s", client_name));
        dprintf(fd, "timeout %d", timeout);
        return n;
    });
}

// A registration cannot be repeated without ending it, so register is
// measured with a close and release with an open, the same on every side.
inline long register_library(session &) {
    const int32_t handle = watchdog_register(client_name);
    close(handle - 1);
    return handle;
}
inline long register_bare(session &) {
    return over_bare_connection([](int fd) { return bare_write(fd, "register bench-client"); });
}
inline long register_formatted(session &) {
    return over_bare_connection([](int fd) { return outcome(dprintf(fd, "register %s", client_name)); });
}

inline long release_library(session &) { return watchdog_release(open_device() + 1); }
inline long release_bare(session &) {
    const int fd = open_device();
    const long n = bare_write(fd, "release");
    close(fd);
    return n;
}
inline long release_formatted(session &) {
    const int fd = open_device();
    const long n = outcome(dprintf(fd, "release"));
    close(fd);
    return n;
}

// Operations on a registration's descriptor.
inline long settimeout_library(session &s) { return watchdog_settimeout(s.handle(), timeout); }
inline long settimeout_bare(session &s) { return bare_write(s.fd, "timeout 30"); }
inline long settimeout_formatted(session &s) { return outcome(dprintf(s.fd, "timeout %d", timeout)); }

inline long trigger_library(session &s) { return watchdog_trigger(s.handle()); }
inline long trigger_bare(session &s) { return bare_write(s.fd, "trigger"); }
inline long trigger_formatted(session &s) { return outcome(dprintf(s.fd, "trigger")); }

// The session's descriptor is blocking, so wait's flags need no change;
// poll's session is made non-blocking first (see prepare_poll). Either way
// one F_GETFL and one read, as on the bare side.
inline long event_bare(session &s) {
    unsigned char event;
    fcntl(s.fd, F_GETFL);
    return outcome(read(s.fd, &event, 1));
}
inline long wait_library(session &s) { return watchdog_wait(s.handle()); }
inline long poll_library(session &s) { return watchdog_poll(s.handle()); }

}  // namespace calls

inline constexpr operation operations[] = {
    {"init_start", calls::init_start_library, calls::init_start_bare, calls::init_start_formatted, 1.05},
    {"init_done", calls::init_done_library, calls::init_done_bare, calls::init_done_formatted, 1.05},
    {"announce", calls::announce_library, calls::announce_bare, calls::announce_formatted, 1.05},
    {"register", calls::register_library, calls::register_bare, calls::register_formatted, 1.05},
    {"release", calls::release_library, calls::release_bare, calls::release_formatted, 1.05},
    {"settimeout", calls::settimeout_library, calls::settimeout_bare, calls::settimeout_formatted, 1.10},
    {"trigger", calls::trigger_library, calls::trigger_bare, calls::trigger_formatted, 1.05},
    {"wait", calls::wait_library, calls::event_bare, nullptr, 1.05},
    {"poll", calls::poll_library, calls::event_bare, nullptr, 1.05},
};

// A session for the operation: a fresh descriptor of the device, put into
// the mode the operation leaves it in, so every measured call does the same.
inline session open_session(const operation &op) {
    session s{open_device()};
    if (s.fd >= 0 && op.library == calls::poll_library) fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    return s;
}

inline bool device_is_stand_in() {
    // The benchmark runs against /dev/null bound over /dev/watchdog; refuse
    // anything else so a real watchdog is never armed by a measurement.
    struct stat node, null_node;
    return stat(device, &node) == 0 && stat("/dev/null", &null_node) == 0 && S_ISCHR(node.st_mode) &&
           node.st_rdev == null_node.st_rdev;
}

}  // namespace revozavoz_bench
