// How the host's own threads wait for each other and wake each other: a
// futex on a word (rather than std::atomic::wait, which older toolchains
// lack), and an eventfd for the owner's epoll set.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace revozavoz::emulator {

inline void wait_while(std::atomic<std::uint32_t> &word, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

// Wakes at most count of the threads waiting on word.
inline void wake(std::atomic<std::uint32_t> &word, int count = 1) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void wake_all(std::atomic<std::uint32_t> &word) { wake(word, INT_MAX); }

inline void signal_event(int fd) {
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

inline void clear_event(int fd) {
    std::uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace revozavoz::emulator
