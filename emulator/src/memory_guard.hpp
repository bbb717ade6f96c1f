// A deadline on every access of a target's memory. An address in a file
// mapping whose server never answers (a hung FUSE or network file system)
// would hold the reading thread in the kernel, where no deadline is judged
// and no signal helps. The threads that read publish each access (see
// access_slot); this guard, on a thread of its own, sees one that stays
// in progress past the deadline and escalates: it kills the caller's
// process, then the whole tree, and when even that does not bring the
// access back, the server is outside the tree and it ends this process
// with one line on stderr.
#pragma once

#include "serving_threads.hpp"
#include "target_memory.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sys/types.h>
#include <thread>

namespace revozavoz::emulator {

// The status this process ends with when an access never returns.
inline constexpr int memory_stall_status = 1;

class memory_guard {
public:
    struct stalled_access {
        pid_t pid = 0;   // the caller's process, killed
        pid_t tid = 0;   // the thread whose call it was
        long call = -1;  // its system call, -1 when it could not be read
    };
    // The threads that may read: the owner's and the serving threads.
    static constexpr std::size_t threads = 1 + most_serving_threads;

    // kill_tree kills every process of the tree; it runs on the guard's thread.
    memory_guard(std::chrono::milliseconds deadline, std::function<void()> kill_tree);
    ~memory_guard();
    memory_guard(const memory_guard &) = delete;
    memory_guard &operator=(const memory_guard &) = delete;

    access_slot &slot(std::size_t thread) { return slots_[thread]; }
    // The slots of the serving threads.
    std::span<access_slot> serving_slots() { return std::span(slots_).subspan(1); }
    // A caller killed since the last look, to be told on the owner's thread.
    std::optional<stalled_access> take_stalled() {
        if (!stalled_waiting_.load(std::memory_order_acquire)) return std::nullopt;
        return take_stalled_slowly();
    }

private:
    struct watch {
        std::uint64_t seen = 0;
        std::chrono::steady_clock::time_point since;
        int stage = 0;  // what has been done about it: 1 caller killed, 2 tree killed
    };
    void run();
    void escalate(watch &w, std::chrono::steady_clock::duration held);
    std::optional<stalled_access> take_stalled_slowly();

    const std::chrono::milliseconds deadline_;
    const std::function<void()> kill_tree_;
    std::array<access_slot, threads> slots_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;                     // under mutex_
    std::optional<stalled_access> stalled_;     // under mutex_
    std::atomic<bool> stalled_waiting_{false};  // stalled_ has a value
    std::thread thread_;
};

// Who a blocked thread is: its process and the call it is making, from /proc.
memory_guard::stalled_access describe_caller(pid_t tid);

}  // namespace revozavoz::emulator
