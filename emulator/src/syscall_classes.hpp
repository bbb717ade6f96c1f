// Which handling a system call takes, by its number and arguments alone:
// the first step of every call, before anything of the caller is read.
// The legacy calls appear only where the architecture has them.
#pragma once

#include <cstdint>
#include <linux/seccomp.h>

namespace revozavoz::emulator {

// Job markers of the in-process host: ioctl(-1, marker_begin, sequence) and
// ioctl(-1, marker_end, sequence), answered with 0 and never reaching the kernel.
inline constexpr unsigned long marker_begin = 0x52565a01;
inline constexpr unsigned long marker_end = 0x52565a02;

enum class route {
    marker,       // a job marker, where a recorder wants them
    refused,      // never made in the tree (refusal_of)
    path,         // the stat and open families: a path to resolve
    other_route,  // another way to a driver's open (mknod, file handles, acct, swapon)
    descriptor,   // a call on a descriptor that may be the device's
    other,
};
route route_of(const seccomp_data &data, bool recording);

bool is_write_call(long nr);
// Writes whose bytes are one buffer: (fd, buffer, count, ...).
bool is_single_buffer_write(long nr);
bool is_read_call(long nr);
bool is_fcntl_call(long nr);
bool is_fstat_call(long nr);
// A character device is no socket: these fail on it with ENOTSOCK.
bool is_socket_call(long nr);
bool is_sendfile_call(long nr);
// Calls that move bytes without a buffer of the caller's: a driver that
// has no splice support refuses them with EINVAL.
bool is_transfer_call(long nr);
// Reads and writes at an offset fail with ESPIPE on a stream, socket and
// device alike, before any other check: the kernel says so itself.
bool at_offset(const seccomp_data &data);

inline int as_fd(std::uint64_t argument) { return static_cast<int>(static_cast<std::int32_t>(argument)); }

}  // namespace revozavoz::emulator
