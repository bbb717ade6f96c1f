// Who is calling: the process of a thread, and copies of its descriptors,
// without reading /proc for every call. Each known thread is kept with a
// pidfd of that thread itself (PIDFD_THREAD, Linux 6.9): the pidfd pins the
// thread, so once the thread is gone it answers ESRCH, and a thread id the
// kernel hands out again is never taken for the one it replaced. The
// descriptor itself is looked up afresh on every call, so dup, close, exec
// and a reused descriptor number are always seen as they are now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace revozavoz::emulator {

class caller_cache {
public:
    // slots: threads kept at once (each holds one descriptor); 0 keeps none.
    explicit caller_cache(std::size_t slots);
    ~caller_cache();
    caller_cache(const caller_cache &) = delete;
    caller_cache &operator=(const caller_cache &) = delete;

    // The thread group of tid (its process id), or tid itself when unknown.
    pid_t process(pid_t tid);

    // A close-on-exec copy of descriptor fd of thread tid, or -1 with errno
    // (EBADF: not open there). Sets pid to the thread's process.
    // proven, when not null: the copy came through a handle made before
    // the current call was received (see next_call). The thread it pins
    // was alive then and is alive now, so it is the one that made the
    // call, and everything read of tid before the copy was read of it.
    int copy_descriptor(pid_t tid, int fd, pid_t &pid, bool *proven = nullptr);
    // A new call was received.
    void next_call() { ++calls_; }

private:
    struct entry {
        pid_t tid = 0;
        pid_t pid = 0;
        int handle = -1;          // pidfd of the thread
        std::uint64_t since = 0;  // the call during which it was made
    };
    entry *fresh(pid_t tid);
    void drop(entry &e);

    std::unique_ptr<entry[]> entries_;
    std::size_t slots_;
    std::uint64_t calls_ = 0;
};

// The thread group of a thread (its process id), read from /proc/TID/status;
// tid itself when unknown.
pid_t process_of(pid_t tid);

}  // namespace revozavoz::emulator
