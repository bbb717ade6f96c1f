#include "syscall_classes.hpp"

#include "seccomp_listener.hpp"

#include <sys/syscall.h>

namespace revozavoz::emulator {

namespace {

bool is_path_call(long nr) {
    switch (nr) {
#ifdef __NR_stat
    case __NR_stat:
#endif
#ifdef __NR_lstat
    case __NR_lstat:
#endif
#ifdef __NR_open
    case __NR_open:
#endif
#ifdef __NR_creat
    case __NR_creat:
#endif
#ifdef __NR_newfstatat
    case __NR_newfstatat:
#endif
#ifdef __NR_fstatat64
    case __NR_stat64:
    case __NR_lstat64:
    case __NR_fstatat64:
#endif
    case __NR_statx:
    case __NR_openat:
    case __NR_openat2: return true;
    default: return false;
    }
}

// Other ways to a driver's open: a node made anew, a file handle, and the
// calls that open a path inside the kernel (accounting, swap).
bool is_other_route(long nr) {
    switch (nr) {
#ifdef __NR_mknod
    case __NR_mknod:
#endif
    case __NR_mknodat:
    case __NR_open_by_handle_at:
    case __NR_acct:
    case __NR_swapon: return true;
    default: return false;
    }
}

bool is_descriptor_call(long nr) {
    return is_write_call(nr) || is_read_call(nr) || is_socket_call(nr) || is_transfer_call(nr) ||
           nr == __NR_io_submit || is_fstat_call(nr) || is_fcntl_call(nr) || nr == __NR_close;
}

}  // namespace

route route_of(const seccomp_data &data, bool recording) {
    if (recording && data.nr == __NR_ioctl && as_fd(data.args[0]) == -1 &&
        (data.args[1] == marker_begin || data.args[1] == marker_end))
        return route::marker;
    if (refusal_of(data) != 0) return route::refused;
    if (is_path_call(data.nr)) return route::path;
    if (is_other_route(data.nr)) return route::other_route;
    if (is_descriptor_call(data.nr)) return route::descriptor;
    return route::other;
}

bool is_write_call(long nr) {
    switch (nr) {
    case __NR_write:
    case __NR_writev:
    case __NR_pwrite64:
    case __NR_pwritev:
    case __NR_pwritev2:
    case __NR_sendto:
    case __NR_sendmsg:
    case __NR_sendmmsg: return true;
    default: return false;
    }
}

bool is_single_buffer_write(long nr) { return nr == __NR_write || nr == __NR_pwrite64 || nr == __NR_sendto; }

// 32-bit targets have a 64-bit twin of fcntl, fstat and sendfile.
bool is_fcntl_call(long nr) {
#ifdef __NR_fcntl64
    if (nr == __NR_fcntl64) return true;
#endif
    return nr == __NR_fcntl;
}

bool is_fstat_call(long nr) {
#ifdef __NR_fstat64
    if (nr == __NR_fstat64) return true;
#endif
    return nr == __NR_fstat;
}

bool is_read_call(long nr) {
    return nr == __NR_read || nr == __NR_readv || nr == __NR_preadv2 || nr == __NR_pread64 || nr == __NR_preadv;
}

bool is_socket_call(long nr) {
    switch (nr) {
    case __NR_sendto:
    case __NR_sendmsg:
    case __NR_sendmmsg:
    case __NR_recvfrom:
    case __NR_recvmsg:
    case __NR_recvmmsg:
    case __NR_shutdown:
#ifdef __NR_send
    case __NR_send:
    case __NR_recv:
#endif
        return true;
    default: return false;
    }
}

bool is_sendfile_call(long nr) {
#ifdef __NR_sendfile64
    if (nr == __NR_sendfile64) return true;
#endif
    return nr == __NR_sendfile;
}

bool is_transfer_call(long nr) { return is_sendfile_call(nr) || nr == __NR_splice; }

bool at_offset(const seccomp_data &data) {
    if (data.nr == __NR_pwrite64 || data.nr == __NR_pwritev || data.nr == __NR_pread64 || data.nr == __NR_preadv)
        return true;
    return (data.nr == __NR_pwritev2 || data.nr == __NR_preadv2) && static_cast<std::int64_t>(data.args[3]) != -1;
}

}  // namespace revozavoz::emulator
