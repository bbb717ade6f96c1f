// Serving the listener from several threads at once, for a host whose one
// thread cannot keep up. Each thread receives a call, finds out what it
// concerns, judges it and answers it. Receiving is one thread at a time,
// and each call takes a turn as it is received; the judgements are made in
// turn, under the model's lock, so that the model sees the calls in the
// order the kernel queued them, as on one thread. A look that found the
// queue empty proves that every call made before its clock was read had
// been received by then, so its proof goes to the model
// (device_model::queue_empty_at) right after the judgement of its own call,
// when every call received before it has been judged too: no deadline is
// judged while a call that may have met it is still in service elsewhere.
// What runs beside the other threads is the rest: the receive, reading the
// caller's descriptor and memory, and the answer, which wakes the caller
// under the listener's lock in the kernel.
//
// The receive blocks, and the queue is looked at only now and then: every
// look and receive takes that lock too. A receive that waits on a quiet
// queue for long is interrupted by SIGURG (a handler of no effect) from a
// thread waiting to receive, or from the owner (see_to_idle).
#pragma once

#include "emulator/device.hpp"
#include "emulator/process_host.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace revozavoz::emulator {

// Serving threads at most (each has a slot of the memory guard).
inline constexpr std::size_t most_serving_threads = 4;
// None serve unless the owner asks for them (spawn_options::serving_threads):
// on the 15-CPU VM of bench/README.md two, three and four serving threads
// each passed fewer calls at 1,000 clients than the owner's thread with
// receiving on a thread of its own. They queue on the listener's lock in
// the kernel.
// How long the threads keep serving with no call coming.
inline constexpr auto serving_idle = std::chrono::milliseconds(2);
// A look at the queue, at most this often while calls come.
inline constexpr auto serving_look_every = std::chrono::microseconds(100);

class serving_threads {
public:
    // What the owner takes on with receiving back.
    struct handed_back {
        bool hung_up = false;  // no filtered task is left
        // The last look, made with no call in service: nothing waiting, and
        // every call made before this time has been answered.
        std::optional<received_call::clock::time_point> empty_at;
    };

    // count threads, each publishing its reads of the targets' memory in
    // one of accesses (at least count of them).
    serving_threads(supervisor &served, device_model &model, model_lock &lock, std::size_t count,
                    std::size_t known_threads, std::span<access_slot> accesses);
    ~serving_threads();  // stops the threads, serving or not
    serving_threads(const serving_threads &) = delete;
    serving_threads &operator=(const serving_threads &) = delete;

    // Hands receiving to the threads; the owner must not receive until it
    // has taken receiving back.
    void start();
    // Readable (an eventfd, close-on-exec) once receiving has come back.
    int ready() const { return ready_; }
    // Receiving back, once every thread has stopped serving: the queue
    // stayed empty a while, the tree hung up, or give_back asked for it.
    std::optional<handed_back> take_back();
    // Every serving_idle or so while the threads serve: a receive waiting
    // that long ends, and receiving comes back (the threads see to it
    // themselves while one of them waits to receive).
    void see_to_idle() { nudge_receiver(false); }
    // Calls taken off the queue since the last time asked.
    std::size_t take_served() { return served_.exchange(0); }
    // Asks for receiving back now and waits for it, with the model's lock
    // let go meanwhile where this thread holds it.
    handed_back take_back_now();

private:
    struct worker {
        worker(supervisor &served, std::size_t known_threads, access_slot &accesses)
            : served(served, known_threads), accesses(accesses), call(std::make_unique<received_call>()) {}
        supervisor served;
        access_slot &accesses;
        std::unique_ptr<received_call> call;
        std::thread thread;
    };
    using clock = received_call::clock;
    void run(worker &w);
    void serve_until_idle(worker &w);
    void take_receiving();
    void give_up_receiving();
    void serve_in_turn(worker &w, std::uint32_t turn);
    bool wait_for_turn(std::uint32_t turn);
    void pass_turn(std::uint32_t turn);
    void leave();
    // Interrupts a receive that waits: always when back is wanted, else
    // once the queue has been quiet for serving_idle (back is wanted then).
    void nudge_receiver(bool always);
    template <typename Wait>
    void without_model_lock(Wait wait);

    device_model &model_;
    model_lock &lock_;
    const int listener_;
    int ready_ = -1;
    std::vector<std::unique_ptr<worker>> workers_;

    std::mutex control_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;  // under control_: one for each start
    std::size_t active_ = 0;        // under control_: threads not yet out of this start
    std::size_t ended_ = 0;         // under control_: threads that have returned
    bool serving_ = false;          // under control_: the threads have receiving
    std::optional<handed_back> back_;
    std::atomic<bool> back_wanted_{false};
    std::atomic<bool> stopping_{false};

    // The right to receive, one thread at a time. A flag rather than a
    // timed mutex: a thread waiting for it must see to a receive that waits
    // too long, and the sanitizers do not follow pthread_mutex_clocklock.
    std::atomic<bool> receiving_taken_{false};
    std::atomic<std::uint32_t> receiving_waiters_{0};
    std::mutex receiving_wait_;
    std::condition_variable receiving_free_;
    clock::time_point last_look_{};             // with the right to receive
    std::uint32_t next_turn_ = 0;               // with the right to receive
    std::atomic<pid_t> receiver_{0};            // the thread in a receive that may wait
    std::atomic<clock::rep> waiting_since_{0};  // since when, on the clock
    std::atomic<std::uint32_t> turn_{0};        // whose judgement is next
    std::atomic<std::uint32_t> turn_waiters_{0};
    std::atomic<std::size_t> served_{0};
};

}  // namespace revozavoz::emulator
