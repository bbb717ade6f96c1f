/*
 * Runs jobs one after another on a thread that has first put the system call filter on itself, and
 * brings back each job's errno and exception. After start, a caller goes through claim, hand_over
 * and finish for each job, and stop ends the thread. The job, its flags and its results change
 * under the mutex, with one condition variable for both directions: ready_ wakes the thread, done_
 * wakes finish. The listener is published through an atomic instead, before the thread first takes
 * the mutex.
 */
#include "job_thread.hpp"

#include "emulator/session.hpp"
#include "seccomp_listener.hpp"
#include "supervisor.hpp"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace revozavoz::emulator {

void job_thread::start() {
    thread_ = std::thread([this] { run(); });
}

int job_thread::wait_for_listener() const {
    int made;
    while ((made = listener_.load(std::memory_order_acquire)) == not_ready)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return made;
}

int job_thread::listener() const {
    const int made = listener_.load(std::memory_order_acquire);
    return made == not_ready ? -1 : made;
}

void job_thread::stop() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void job_thread::run() {
    tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
    const int made = install_filter(build_filter(filter_scope::every_call));
    // Released after tid_ is stored, so whoever acquires the listener also sees the thread's id. A
    // failed install is published too, which ends the wait.
    listener_.store(made, std::memory_order_release);
    if (made < 0) return;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ready_ || quit_; });
        // Quitting counts only when no job is ready: one already handed over still runs.
        if (!ready_) break;
        std::function<void()> job = std::move(job_);
        ready_ = false;
        // A register's worth: a 64-bit variadic argument would take two
        // registers on a 32-bit target, and the kernel would see neither.
        const auto number = static_cast<unsigned long>(sequence_);
        // The job runs without the mutex, so that stop and claim need not wait for it to end.
        lock.unlock();
        std::exception_ptr failure;
        errno = errno_before_job;
        syscall(SYS_ioctl, -1, marker_begin, number);
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        // Saved before the end marker, a system call that may set errno itself.
        const int error = errno;
        syscall(SYS_ioctl, -1, marker_end, number);
        // Destroys what the job captured before done_ is set, so none of it outlives finish on
        // this thread.
        job = nullptr;
        lock.lock();
        error_ = error;
        failure_ = failure;
        done_ = true;
        changed_.notify_all();
    }
}

void job_thread::claim() {
    std::lock_guard lock(mutex_);
    if (active_) throw std::logic_error("emulator::session runs one job at a time");
    active_ = true;
}

void job_thread::hand_over(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    ++sequence_;
    ready_ = true;
    // Without this, finish would return at once with the previous job's result.
    done_ = false;
    changed_.notify_all();
}

int job_thread::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    // Cleared before the rethrow, so that a job that threw does not block the next claim.
    active_ = false;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return error_;
}

std::uint64_t job_thread::sequence() const {
    // As the markers carry it: a machine word.
    return static_cast<std::uint64_t>(static_cast<unsigned long>(sequence_));
}

}  // namespace revozavoz::emulator
