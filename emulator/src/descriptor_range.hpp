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
#include <mutex>
#include <sys/types.h>

namespace revozavoz::emulator {

class descriptor_range {
public:
    // Calls install(n) and returns what it returns. With exact, n is at
    // itself; otherwise the lowest free number of the range at or above at.
    // -EMFILE, and no install, when there is none, too few are free below
    // the range, or tid's table cannot be read.
    template <typename Install>
    int place(pid_t tid, int at, bool exact, Install &&install) {
        const std::lock_guard lock(mutex_);
        const int number = exact ? at : lowest_free(tid, at);
        return number < 0 ? number : install(number);
    }

private:
    int lowest_free(pid_t tid, int at);  // under mutex_

    std::mutex mutex_;
    std::bitset<device_fd_end - device_fd_first> used_;  // by number, from device_fd_first
    alignas(8) std::byte listing_[16384];                // getdents64 of /proc/TID/fd
};

}  // namespace revozavoz::emulator
