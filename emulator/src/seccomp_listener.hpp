// The seccomp side: building and installing the filter, and the listener's
// receive/answer calls. Every call here is a plain system call: safe on the
// supervisor thread while a target waits.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <sys/syscall.h>
#include <vector>

namespace revozavoz::emulator {

enum class filter_scope {
    every_call,    // in-process: the record needs to see everything
    device_calls,  // cross-process: stat, open and write families; refused_calls refused
    probe_call,    // the probe: getppid alone, so that nothing else waits on a supervisor
};

// Calls the program tree never makes, answered with error. An io_uring
// would move bytes without a call we could see; pidfd_getfd would take in
// a descriptor opened outside the tree; a userfaultfd could hold a read of
// the caller's memory, and the supervisor with it, for as long as it likes.
struct refused_call {
    long nr;
    int error;
};
inline constexpr refused_call refused_calls[] = {
    {__NR_io_uring_setup, ENOSYS}, {__NR_io_uring_enter, ENOSYS}, {__NR_io_uring_register, ENOSYS},
    {__NR_pidfd_getfd, EPERM},     {__NR_userfaultfd, EPERM},
};
// The errno a call is refused with (also ioctl USERFAULTFD_IOC_NEW on
// /dev/userfaultfd), or 0.
int refusal_of(const seccomp_data &data);

// Built before a fork, so that the child allocates nothing.
using filter_program = std::vector<sock_filter>;
filter_program build_filter(filter_scope scope);

// Installs the filter on the calling thread (and what it later creates) after
// PR_SET_NO_NEW_PRIVS. The listener descriptor (close-on-exec), or -errno.
// Only system calls: safe between fork and exec.
int install_filter(const filter_program &program);

// A receive/answer buffer pair sized by SECCOMP_GET_NOTIF_SIZES: the kernel
// may know a larger struct than our headers.
class notification_buffers {
public:
    notification_buffers();
    seccomp_notif &notification() { return *reinterpret_cast<seccomp_notif *>(notif_.get()); }
    seccomp_notif_resp &response() { return *reinterpret_cast<seccomp_notif_resp *>(resp_.get()); }
    void clear_notification();
    void clear_response();

private:
    std::size_t notif_size_;
    std::size_t resp_size_;
    std::unique_ptr<std::byte[]> notif_;
    std::unique_ptr<std::byte[]> resp_;
};

enum class receive_result { received, nothing_pending, target_gone, failed };

// Receives one notification if one is pending now; never blocks. pending:
// the caller has just seen POLLIN and nothing has been received since, so
// no look first is needed (a call withdrawn meanwhile gives target_gone).
receive_result receive_notification(int listener, notification_buffers &buffers, bool pending = false);

// Whether a call is waiting to be received. Asked while one received call
// is still unanswered, it costs the kernel a look at two entries of its
// queue; asked otherwise, a walk through all of it.
bool call_waiting(int listener);
// No call waiting and none received but unanswered.
bool nothing_in_flight(int listener);

// SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP on or off: a caller and the
// supervisor wake each other on the waker's CPU. False when the kernel
// refuses (before Linux 6.6).
bool set_synchronous_wake_up(int listener, bool on);
// False when the target has gone (ENOENT) or the answer failed otherwise.
bool answer_continue(int listener, notification_buffers &buffers, std::uint64_t id);
bool answer_value(int listener, notification_buffers &buffers, std::uint64_t id, std::int64_t value);
bool answer_error(int listener, notification_buffers &buffers, std::uint64_t id, int error);

// Still the same waiting call (checked after reading the target's memory or
// its /proc entries, which a reused thread id would make someone else's).
bool notification_valid(int listener, std::uint64_t id);

// Installs fd in the target as the call's result (SECCOMP_ADDFD_FLAG_SEND),
// at number at (SECCOMP_ADDFD_FLAG_SETFD, which replaces what is open
// there), or at the lowest free one when at is negative. The target's new
// descriptor, or -errno (-ENOENT: the target has gone; -EBADF: at is past
// its RLIMIT_NOFILE).
int answer_with_descriptor(int listener, std::uint64_t id, int fd, bool close_on_exec, int at = -1);

}  // namespace revozavoz::emulator
