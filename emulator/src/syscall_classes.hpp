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

// Every descriptor of the emulated device is installed in the program at
// a number in [device_fd_first, device_fd_end), and the filter traps the
// calls on a descriptor only when one of its descriptors lies there: every
// other descriptor goes straight to the kernel. The first numbers are below
// FD_SETSIZE, so select() takes them; the end is the kernel's own default
// hard RLIMIT_NOFILE, up to which the soft limit is raised at spawn.
inline constexpr int device_fd_first = 1000;
inline constexpr int device_fd_end = 4096;
// A device open fails with EMFILE unless this many numbers below the range
// are free: the program's own opens, which take the lowest free number,
// then never reach a number the supervisor is about to fill.
inline constexpr int device_fd_spare_below = 16;
// Compared as the kernel does: the low 32 bits, unsigned (a negative int is
// out of range, whatever its sign extension in a 64-bit register).
inline bool in_device_range(std::uint64_t argument) {
    const auto fd = static_cast<std::uint32_t>(argument);
    return fd >= static_cast<std::uint32_t>(device_fd_first) && fd < static_cast<std::uint32_t>(device_fd_end);
}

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
// Trapped whatever their descriptors: a message's control data may carry a
// device descriptor (SCM_RIGHTS), and an aio batch names its descriptors in
// memory; the filter sees neither.
inline constexpr long always_trapped_descriptor_calls[] = {
    __NR_sendmsg,
    __NR_sendmmsg,
    __NR_io_submit,
};
// The calls on a descriptor that are trapped when one of the arguments
// named lies in the device's range: what moves bytes to the device, tells
// it from a real one, or copies or closes a descriptor. close_range is
// trapped when its span overlaps the range, fcntl only for a copy
// (F_DUPFD, F_DUPFD_CLOEXEC) of a descriptor there or at or above a number
// there (seccomp_listener). Not the read family, nor fcntl otherwise: every
// watchdog_wait and watchdog_poll of every client would pay a round trip
// for them (bench/README.md). An O_WRONLY client end is shut for reading
// instead, so that such a read sees end of file and no event.
struct ranged_call {
    long nr;
    unsigned char fd_args[2];  // argument indices; a second of 0xff: one descriptor only
};
inline constexpr unsigned char no_arg = 0xff;
inline constexpr ranged_call ranged_descriptor_calls[] = {
    {__NR_write, {0, no_arg}},
    {__NR_writev, {0, no_arg}},
    {__NR_pwrite64, {0, no_arg}},
    {__NR_pwritev, {0, no_arg}},
    {__NR_pwritev2, {0, no_arg}},
    {__NR_sendto, {0, no_arg}},
    {__NR_shutdown, {0, no_arg}},
    {__NR_fstat, {0, no_arg}},
    {__NR_close, {0, no_arg}},
    {__NR_dup, {0, no_arg}},
    {__NR_dup3, {0, 1}},
    {__NR_sendfile, {0, 1}},
    {__NR_splice, {0, 2}},
#ifdef __NR_dup2
    {__NR_dup2, {0, 1}},
#endif
#ifdef __NR_fstat64
    {__NR_fstat64, {0, no_arg}},
#endif
#ifdef __NR_send
    {__NR_send, {0, no_arg}},
#endif
#ifdef __NR_sendfile64
    {__NR_sendfile64, {0, 1}},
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
// dup, dup2, dup3: a copy of a descriptor at another number.
bool is_dup_call(long nr);
// Reads and writes at an offset fail with ESPIPE on a stream, socket and
// device alike, before any other check: the kernel says so itself.
bool at_offset(const seccomp_data &data);

inline int as_fd(std::uint64_t argument) { return static_cast<int>(static_cast<std::int32_t>(argument)); }

}  // namespace revozavoz::emulator
