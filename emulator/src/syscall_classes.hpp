// Which handling a system call takes, by its number and arguments alone:
// the first step of every call, before anything of the caller is read.
// The legacy calls appear only where the architecture has them.
#pragma once

#include <cstdint>
#include <linux/seccomp.h>
#include <sys/syscall.h>

namespace revozavoz::emulator {

// Job markers of the in-process host: ioctl(-1, marker_begin, sequence) and
// ioctl(-1, marker_end, sequence), answered with 0 and never reaching the kernel.
inline constexpr unsigned long marker_begin = 0x52565a01;
inline constexpr unsigned long marker_end = 0x52565a02;

// The families, as the cross-process filter traps them (seccomp_listener)
// and the supervisor routes them.
// clang-format off
inline constexpr long path_calls[] = {
#ifdef __NR_stat
    __NR_stat,
#endif
#ifdef __NR_lstat
    __NR_lstat,
#endif
#ifdef __NR_newfstatat
    __NR_newfstatat,
#endif
#ifdef __NR_fstatat64
    __NR_stat64,
    __NR_lstat64,
    __NR_fstatat64,
#endif
    __NR_statx,
#ifdef __NR_open
    __NR_open,
#endif
#ifdef __NR_creat
    __NR_creat,
#endif
    __NR_openat,
    __NR_openat2,
};
// Other ways to a driver's open: a node made anew, a file handle, and the
// calls that open a path inside the kernel (accounting, swap).
inline constexpr long other_route_calls[] = {
#ifdef __NR_mknod
    __NR_mknod,
#endif
    __NR_mknodat,
    __NR_open_by_handle_at,
    __NR_acct,
    __NR_swapon,
};
inline constexpr long write_calls[] = {
    __NR_write,
    __NR_writev,
    __NR_pwrite64,
    __NR_pwritev,
    __NR_pwritev2,
    __NR_sendto,
    __NR_sendmsg,
    __NR_sendmmsg,
};
// On a descriptor, beside the writes: what moves bytes or tells the device
// from a real one. Not the read family: trapping it would put every read of
// every program through the supervisor, several times the cost of the read
// itself (bench/README.md). An O_WRONLY client end is shut for reading
// instead, so that such a read sees end of file and no event.
inline constexpr long trapped_descriptor_calls[] = {
    __NR_shutdown,
    __NR_sendfile,
    __NR_splice,
    __NR_io_submit,
    __NR_fstat,
#ifdef __NR_fstat64
    __NR_fstat64,
#endif
#ifdef __NR_send
    __NR_send,
#endif
#ifdef __NR_sendfile64
    __NR_sendfile64,
#endif
};
// clang-format on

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
