// The normalised text of a recorded call (see session.hpp for the forms).
// Formats into caller-provided storage with no allocation: the supervisor
// thread uses it while a target waits.
#pragma once

#include "emulator/device.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace revozavoz::emulator {

enum class call_kind {
    status,            // stat, or newfstatat following links
    status_no_follow,  // lstat, or newfstatat with AT_SYMLINK_NOFOLLOW
    status_of_fd,      // newfstatat with AT_EMPTY_PATH and ""
    statx,
    open,
    write,  // the write family, by name
    read,
    fcntl,
    close,
    other,
};

// What the supervisor learnt about one call.
struct call_facts {
    call_kind kind = call_kind::other;
    long nr = -1;
    int fd = -1;                       // the descriptor argument, or a path call's dirfd
    connection_id device = 0;          // fd belongs to this connection (0: not a device descriptor)
    const char *path = nullptr;        // as the caller passed it
    int flags = 0;                     // open flags, statx flags, F_SETFL argument
    long command = 0;                  // fcntl's
    std::uint64_t length = 0;          // asked for by read or write
    std::span<const std::byte> bytes;  // what was read of a write's bytes
};

// Null when the number has no name on this architecture.
const char *syscall_name(long nr);

// Writes the call's text into out (always terminated, cut to fit).
void format_call(const call_facts &call, char *out, std::size_t capacity);

}  // namespace revozavoz::emulator
