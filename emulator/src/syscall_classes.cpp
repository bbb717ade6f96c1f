/*
 * Sorts a system call into one route by trying tests in a fixed order and taking the first that
 * matches, so a call with a refusal never reaches the family tests. The predicates keep no state,
 * and their families may overlap. Call numbers that some architectures lack sit behind
 * preprocessor checks, so the same code compiles without them.
 */
#include "syscall_classes.hpp"

#include "seccomp_listener.hpp"

#include <algorithm>
#include <iterator>

namespace revozavoz::emulator {

namespace {

template <std::size_t n>
bool one_of(const long (&calls)[n], long nr) {
    return std::find(std::begin(calls), std::end(calls), nr) != std::end(calls);
}

// Joins the families with the calls that belong to none of them: io_submit, close and close_range.
// An overlap does no harm here: sendto is both a write and a socket call.
bool is_descriptor_call(long nr) {
    return is_write_call(nr) || is_read_call(nr) || is_socket_call(nr) || is_transfer_call(nr) ||
           nr == __NR_io_submit || is_fstat_call(nr) || is_fcntl_call(nr) || nr == __NR_close || is_dup_call(nr) ||
           nr == __NR_close_range;
}

}  // namespace

route route_of(const seccomp_data &data, bool recording) {
    // as_fd keeps the low 32 bits, so a register holding 0xffffffff counts as -1 just like a fully
    // sign-extended one. Without recording, the same ioctl goes on to the tests below.
    if (recording && data.nr == __NR_ioctl && as_fd(data.args[0]) == -1 &&
        (data.args[1] == marker_begin || data.args[1] == marker_end))
        return route::marker;
    if (refusal_of(data) != 0) return route::refused;
    if (one_of(path_calls, data.nr)) return route::path;
    if (one_of(other_route_calls, data.nr)) return route::other_route;
    if (is_descriptor_call(data.nr)) return route::descriptor;
    return route::other;
}

bool is_write_call(long nr) { return one_of(write_calls, nr); }

// The vector and message calls are left out: their argument points to a structure that in turn
// points to the bytes.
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
#ifdef __NR_recvmmsg_time64
    case __NR_recvmmsg_time64:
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

bool is_dup_call(long nr) {
#ifdef __NR_dup2
    if (nr == __NR_dup2) return true;
#endif
    return nr == __NR_dup || nr == __NR_dup3;
}

bool is_transfer_call(long nr) { return is_sendfile_call(nr) || nr == __NR_splice; }

bool at_offset(const seccomp_data &data) {
    if (data.nr == __NR_pwrite64 || data.nr == __NR_pwritev || data.nr == __NR_pread64 || data.nr == __NR_preadv)
        return true;
    // An offset of -1 tells these two calls to use the current file position, so args[3] with all
    // bits set gives false and 0 gives true.
    return (data.nr == __NR_pwritev2 || data.nr == __NR_preadv2) && static_cast<std::int64_t>(data.args[3]) != -1;
}

}  // namespace revozavoz::emulator
