// Where a descriptor the supervisor installs in the device's range goes
// (syscall_classes.hpp): the lowest free number there of the caller's
// descriptor table, or the one a dup2 names. SECCOMP_ADDFD_FLAG_SETFD
// replaces whatever is open at a number, silently, so every install in the
// range is made here, one at a time, for every supervisor of a tree: two
// opens of one table served on two threads never get one number, and a
// copy the program asks for at a number (dup2, dup3, F_DUPFD) is placed by
// the same lock. What the program opens itself takes the lowest free
// number, which is below the range while device_fd_spare_below are free.
#pragma once

#include "syscall_classes.hpp"

#include <bitset>
#include <cstddef>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace revozavoz::emulator {

class descriptor_range {
public:
    descriptor_range();
    ~descriptor_range();
    descriptor_range(const descriptor_range &) = delete;
    descriptor_range &operator=(const descriptor_range &) = delete;

    // Calls install(n) and returns what it returns. With exact, n is at
    // itself; otherwise the lowest free number of the range at or above at
    // (as far as the numbers this table was last seen to hold tell). pid:
    // tid's process, whose table it is. -EMFILE, and no install, when there
    // is none, too few are free below the range, or tid's table cannot be
    // read.
    template <typename Install>
    int place(pid_t tid, pid_t pid, int at, bool exact, Install &&install) {
        const std::lock_guard lock(mutex_);
        numbers &held = held_by(pid);
        const int number = exact ? at : choose(tid, at, held);
        if (number < 0) return number;
        const int installed = install(number);
        if (installed >= 0) held.set(slot(number));
        return installed;
    }

    // The program closes fd (close) or numbers it does not say (close_range):
    // what it held there may be free again, and is looked at when next due.
    void closing(pid_t pid, int fd);
    void closing_some(pid_t pid);

private:
    using numbers = std::bitset<device_fd_end - device_fd_first>;
    struct holder {
        pid_t pid = 0;
        numbers held;
    };
    static std::size_t slot(int fd) { return static_cast<std::size_t>(fd - device_fd_first); }

    // The lowest free number at or above at (why it is sound: the .cpp).
    int choose(pid_t tid, int at, numbers &held);
    // The lowest free number at or above at from /proc/TID/fd, which held
    // becomes; under mutex_.
    int listed(pid_t tid, int at, numbers &held);
    numbers &held_by(pid_t pid);
    holder *find(pid_t pid);
    enum class probe_result { free, open, unknown };
    probe_result probe(pid_t tid, int fd) const;  // number fd of tid's table, now

    int ours_;  // a file of our own, to compare with (probe)
    std::mutex mutex_;
    // By process, a hint never trusted to be free; made once, since the
    // supervisor allocates nothing while it serves. A process beyond
    // held_slots takes the slot next in turn, and its hint starts empty.
    static constexpr std::size_t held_slots = 256;
    std::unique_ptr<holder[]> holders_ = std::make_unique<holder[]>(held_slots);
    std::size_t next_slot_ = 0;
    alignas(8) std::byte listing_[16384];  // getdents64 of /proc/TID/fd
};

}  // namespace revozavoz::emulator
