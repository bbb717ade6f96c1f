#include "memory_guard.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace revozavoz::emulator {

memory_guard::stalled_access describe_caller(pid_t tid) {
    memory_guard::stalled_access found{tid, tid, -1};
    const std::string dir = "/proc/" + std::to_string(tid);
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Tgid:", 0) == 0) {
            found.pid = static_cast<pid_t>(std::atol(line.c_str() + 5));
            break;
        }
    }
    // A thread waiting for its notification shows the call's number first.
    std::ifstream call(dir + "/syscall");
    long number = -1;
    if (call >> number && number >= 0) found.call = number;
    if (found.pid <= 0) found.pid = tid;
    return found;
}

memory_guard::memory_guard(std::chrono::milliseconds deadline, std::function<void()> kill_tree)
    : deadline_(std::max(deadline, std::chrono::milliseconds(1))), kill_tree_(std::move(kill_tree)) {
    // No signal of this process is handled here.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

memory_guard::~memory_guard() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

std::optional<memory_guard::stalled_access> memory_guard::take_stalled_slowly() {
    const std::lock_guard lock(mutex_);
    stalled_waiting_.store(false, std::memory_order_relaxed);
    return std::exchange(stalled_, std::nullopt);
}

void memory_guard::run() {
    std::array<watch, threads> watches{};
    // An access is seen at most a quarter of the deadline after it began,
    // and is never judged before the deadline has passed.
    const auto period = std::max(deadline_ / 4, std::chrono::milliseconds(1));
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < threads; ++i) {
            const std::uint64_t state = slots_[i].state();
            watch &w = watches[i];
            if (access_slot::caller(state) == 0 || state != w.seen) {
                w = {state, now, 0};
                continue;
            }
            escalate(w, now - w.since);
        }
    }
}

void memory_guard::escalate(watch &w, std::chrono::steady_clock::duration held) {
    const pid_t tid = access_slot::caller(w.seen);
    if (w.stage == 0 && held >= deadline_) {
        // The server may be the caller itself: its end closes with it.
        stalled_access found = describe_caller(tid);
        kill(found.pid, SIGKILL);
        stalled_ = found;
        stalled_waiting_.store(true, std::memory_order_release);
        w.stage = 1;
    } else if (w.stage == 1 && held >= 2 * deadline_) {
        kill_tree_();
        w.stage = 2;
    } else if (w.stage == 2 && held >= 3 * deadline_) {
        // Straight to the descriptor: stderr may be buffered, and _exit
        // would lose what is in the buffer.
        char line[320];
        const int length = std::snprintf(
            line, sizeof line,
            "revozavoz-sim: the memory of thread %d did not come within %lld ms, nor once the program tree was "
            "killed: what holds it (a file system's server?) is outside the tree; giving up\n",
            static_cast<int>(tid), static_cast<long long>(deadline_.count()));
        if (length > 0)
            (void)!write(STDERR_FILENO, line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
        _exit(memory_stall_status);
    }
}

}  // namespace revozavoz::emulator
