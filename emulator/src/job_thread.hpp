// The in-process host's target thread: it installs the trap-all filter on
// itself, then runs the test's jobs one at a time, each between two marker
// calls that tell the supervisor where the job's record begins and ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace revozavoz::emulator {

class job_thread {
public:
    job_thread() = default;
    ~job_thread() { stop(); }
    job_thread(const job_thread &) = delete;
    job_thread &operator=(const job_thread &) = delete;

    void start();
    // The listener the filter made, or -errno; waits until it is made.
    int wait_for_listener() const;
    // The same without waiting: -1 until it is made.
    int listener() const;
    void stop();  // lets the running job end, then joins

    // Marks a job as coming; throws std::logic_error while one is.
    void claim();
    // Hands the claimed job over to the thread.
    void hand_over(std::function<void()> job);
    // Waits for the job; errno right after it. Rethrows what the job threw.
    int finish();
    // The number of the job handed over last, as the markers carry it.
    std::uint64_t sequence() const;

    pid_t tid() const { return tid_.load(); }

private:
    void run();

    static constexpr int not_ready = INT32_MIN;
    std::atomic<int> listener_{not_ready};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool ready_ = false;
    bool done_ = false;
    bool active_ = false;
    bool quit_ = false;
    int error_ = 0;
    std::exception_ptr failure_;
    std::uint64_t sequence_ = 0;
};

}  // namespace revozavoz::emulator
