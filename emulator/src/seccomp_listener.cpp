#include "seccomp_listener.hpp"

#include "syscall_classes.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <span>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace revozavoz::emulator {

namespace {

#if defined(__x86_64__)
#define REVOZAVOZ_NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define REVOZAVOZ_NATIVE_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEB__)
#define REVOZAVOZ_NATIVE_ARCH AUDIT_ARCH_ARMEB
#elif defined(__arm__)
#define REVOZAVOZ_NATIVE_ARCH AUDIT_ARCH_ARM
#endif
#ifdef REVOZAVOZ_NATIVE_ARCH
constexpr std::uint32_t native_arch = REVOZAVOZ_NATIVE_ARCH;
#else
constexpr std::uint32_t native_arch = 0;  // unsupported: install_filter refuses
#endif

#ifndef SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV
#define SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV (1UL << 5)
#endif

// The status calls that take AT_EMPTY_PATH, and where their flags are.
struct empty_path_call {
    long nr;
    unsigned flags_arg;
};
constexpr empty_path_call empty_path_calls[] = {
#ifdef __NR_newfstatat
    {__NR_newfstatat, 3},
#endif
#ifdef __NR_fstatat64
    {__NR_fstatat64, 3},
#endif
    {__NR_statx, 2},
};

constexpr long fcntl_calls[] = {
    __NR_fcntl,
#ifdef __NR_fcntl64
    __NR_fcntl64,
#endif
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REVOZAVOZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REVOZAVOZ_SANITIZED 1
#endif
#endif

#ifdef REVOZAVOZ_SANITIZED
constexpr long sanitizer_runtime_calls[] = {
    __NR_futex,        __NR_sched_yield, __NR_munmap, __NR_mprotect, __NR_madvise, __NR_mremap,
#ifdef __NR_mmap
    __NR_mmap,
#endif
#ifdef __NR_mmap2
    __NR_mmap2,
#endif
#ifdef __NR_futex_time64
    __NR_futex_time64,
#endif
};
#else
constexpr std::array<long, 0> sanitizer_runtime_calls{};
#endif

// Where the low 32 bits of an argument lie in seccomp_data (an ioctl's request is 32 bits).
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr std::uint32_t low_word = 4;
#else
constexpr std::uint32_t low_word = 0;
#endif

long seccomp_call(unsigned operation, unsigned flags, void *argument) {
    return syscall(__NR_seccomp, operation, flags, argument);
}

}  // namespace

filter_program build_filter(filter_scope scope) {
    filter_program program;
    auto statement = [&](std::uint16_t code, std::uint32_t k) { program.push_back(BPF_STMT(code, k)); };
    auto jump = [&](std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
        program.push_back(BPF_JUMP(code, k, if_true, if_false));
    };
    // Another architecture's call numbers mean something else: refuse them.
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0);
    statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    // x32 calls share the arch value but set this bit.
    jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);
    statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
#endif
    if (scope == filter_scope::every_call) {
        // A sanitizer's runtime shares its locks between the supervisor and
        // the targets: a target that waits for an answer to the futex call
        // that releases one, while the supervisor waits for the lock, never
        // gets it. Its own calls (locks, memory) go straight to the kernel
        // there, and stay out of the record, where they would be noise.
        for (long nr : sanitizer_runtime_calls) {
            jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1);
            statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        }
        statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
        return program;
    }
    if (scope == filter_scope::probe_call) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_getppid, 0, 1);
        statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        return program;
    }
    for (const refused_call &call : refused_calls) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0, 1);
        statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(call.error));
    }
    // ioctl is not trapped otherwise: only the request that makes a userfaultfd is refused.
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 4);
    statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + low_word);
    jump(BPF_JMP | BPF_JEQ | BPF_K, USERFAULTFD_IOC_NEW, 0, 1);
    statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // Whatever could reach the device, or tell it from a real one.
    const auto trap = [&](std::span<const long> family) {
        for (const long nr : family) {
            jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1);
            statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
        }
    };
    const auto load_low_word = [&](unsigned index) {
        statement(BPF_LD | BPF_W | BPF_ABS,
                  static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t) + low_word));
    };
    const auto first = static_cast<std::uint32_t>(device_fd_first);
    const auto end = static_cast<std::uint32_t>(device_fd_end);
    // fstat as a C library makes it: a status "at" a descriptor with
    // AT_EMPTY_PATH. Let through for a descriptor outside the range; with a
    // path that is not empty, that is a stat of the path as the kernel sees
    // it (see revozavoz-sim(1)).
    for (const empty_path_call &call : empty_path_calls) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0, 7);
        load_low_word(0);
        jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1);
        jump(BPF_JMP | BPF_JGE | BPF_K, end, 0, 3);
        load_low_word(call.flags_arg);
        jump(BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1);
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    }
    trap(path_calls);
    trap(other_route_calls);
    trap(always_trapped_descriptor_calls);
    // A call on a descriptor: trapped when an argument named lies in the
    // device's range, let through otherwise. Each block ends in a return,
    // since loading an argument loses the call's number.
    for (const ranged_call &call : ranged_descriptor_calls) {
        const bool two = call.fd_args[1] != no_arg;
        // Per descriptor: load, below the range? (on to the next), past it?
        // (on), else to the trap at the block's end; then allow, trap.
        const auto block = static_cast<std::uint8_t>((two ? 6 : 3) + 2);
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.nr), 0, block);
        for (unsigned i = 0; i < (two ? 2U : 1U); ++i) {
            const auto to_trap = static_cast<std::uint8_t>(two && i == 0 ? 4 : 1);
            load_low_word(call.fd_args[i]);
            jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1);
            jump(BPF_JMP | BPF_JGE | BPF_K, end, 0, to_trap);
        }
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    }
    // fcntl: F_DUPFD and F_DUPFD_CLOEXEC of a descriptor in the range, or
    // with a least number in it (a copy there is placed by us).
    for (const long nr : fcntl_calls) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 11);
        load_low_word(1);
        jump(BPF_JMP | BPF_JEQ | BPF_K, F_DUPFD, 1, 0);
        jump(BPF_JMP | BPF_JEQ | BPF_K, F_DUPFD_CLOEXEC, 0, 6);
        load_low_word(0);
        jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1);
        jump(BPF_JMP | BPF_JGE | BPF_K, end, 0, 4);
        load_low_word(2);
        jump(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1);
        jump(BPF_JMP | BPF_JGE | BPF_K, end, 0, 1);
        statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    }
    // close_range(low, high, flags) overlaps the range when low < end and high >= first.
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 6);
    load_low_word(0);
    jump(BPF_JMP | BPF_JGE | BPF_K, end, 2, 0);
    load_low_word(1);
    jump(BPF_JMP | BPF_JGE | BPF_K, first, 1, 0);
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return program;
}

namespace {

bool send_response(int listener, notification_buffers &buffers) {
    for (;;) {
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &buffers.response()) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

int install_filter(const filter_program &program) {
#ifndef REVOZAVOZ_NATIVE_ARCH
    return -ENOSYS;
#endif
    sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter *>(program.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
    const long fd = seccomp_call(SECCOMP_SET_MODE_FILTER,
                                 SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &fprog);
    return fd < 0 ? -errno : static_cast<int>(fd);
}

int refusal_of(const seccomp_data &data) {
    if (data.nr == __NR_ioctl && static_cast<std::uint32_t>(data.args[1]) == USERFAULTFD_IOC_NEW) return EPERM;
    for (const refused_call &call : refused_calls) {
        if (call.nr == data.nr) return call.error;
    }
    return 0;
}

notification_buffers::notification_buffers() {
    seccomp_notif_sizes sizes{};
    if (seccomp_call(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        sizes.seccomp_notif = sizeof(seccomp_notif);
        sizes.seccomp_notif_resp = sizeof(seccomp_notif_resp);
    }
    notif_size_ = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
    resp_size_ = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
    notif_ = std::make_unique<std::byte[]>(notif_size_);
    resp_ = std::make_unique<std::byte[]>(resp_size_);
}

void notification_buffers::clear_notification() { std::memset(notif_.get(), 0, notif_size_); }
void notification_buffers::clear_response() { std::memset(resp_.get(), 0, resp_size_); }

receive_result receive_notification(int listener, notification_buffers &buffers, bool pending) {
    // RECV blocks on an empty queue, O_NONBLOCK or not: look first, unless
    // POLLIN was just seen. RECV counts the calls queued, withdrawn ones
    // too, so after a POLLIN it never blocks: a call withdrawn (killed)
    // since then makes it fail with ENOENT instead.
    pollfd ready{listener, POLLIN, 0};
    if (!pending && (poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0)) {
        return (ready.revents & (POLLHUP | POLLERR)) != 0 ? receive_result::target_gone
                                                          : receive_result::nothing_pending;
    }
    buffers.clear_notification();
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &buffers.notification()) == 0) return receive_result::received;
    if (errno == ENOENT) return receive_result::target_gone;
    if (errno == EINTR) return receive_result::nothing_pending;
    return receive_result::failed;
}

// The kernel's poll walks its queue until it has seen both a call not yet
// received and one received but unanswered: with the one held first in the
// queue, that is the second entry.
bool call_waiting(int listener) {
    pollfd ready{listener, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

bool nothing_in_flight(int listener) {
    pollfd ready{listener, POLLIN | POLLOUT, 0};
    return poll(&ready, 1, 0) == 0;
}

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

bool set_synchronous_wake_up(int listener, bool on) {
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, on ? SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP : 0UL) == 0;
}

bool answer_continue(int listener, notification_buffers &buffers, std::uint64_t id) {
    buffers.clear_response();
    buffers.response().id = id;
    buffers.response().flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return send_response(listener, buffers);
}

bool answer_value(int listener, notification_buffers &buffers, std::uint64_t id, std::int64_t value) {
    buffers.clear_response();
    buffers.response().id = id;
    buffers.response().val = value;
    return send_response(listener, buffers);
}

bool answer_error(int listener, notification_buffers &buffers, std::uint64_t id, int error) {
    buffers.clear_response();
    buffers.response().id = id;
    buffers.response().error = -error;
    return send_response(listener, buffers);
}

bool notification_valid(int listener, std::uint64_t id) {
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

int answer_with_descriptor(int listener, std::uint64_t id, int fd, bool close_on_exec, int at) {
    seccomp_notif_addfd addfd{};
    addfd.id = id;
    addfd.flags = SECCOMP_ADDFD_FLAG_SEND | (at >= 0 ? SECCOMP_ADDFD_FLAG_SETFD : 0U);
    addfd.newfd = at >= 0 ? static_cast<std::uint32_t>(at) : 0U;
    addfd.srcfd = static_cast<std::uint32_t>(fd);
    addfd.newfd_flags = close_on_exec ? O_CLOEXEC : 0;
    for (;;) {
        const int result = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
        if (result >= 0) return result;
        if (errno != EINTR) return -errno;
    }
}

}  // namespace revozavoz::emulator
