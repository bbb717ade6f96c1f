// Receiving on a thread of its own, for a supervisor whose one thread
// cannot keep up: the thread receives each call, looks at the queue and
// finds out what the call concerns (its descriptor, the bytes written),
// while the owner's thread judges and answers the calls in the order they
// were received. That order keeps every proof the looks give as it is on
// one thread. Receiving is handed to the thread and back: the thread gives
// it back once the queue has stayed empty for a while.
#pragma once

#include "supervisor.hpp"
#include "target_memory.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace revozavoz::emulator {

// Calls received ahead of the owner, at most (a power of two, so that the
// slot counters may wrap).
inline constexpr std::uint32_t received_ahead = 64;
// How long the thread keeps receiving with no call coming.
inline constexpr int receiving_idle_ms = 2;
// CPUs the simulator must have for the thread to help rather than hinder.
inline constexpr int receiving_thread_cpus = 4;

// Whether this process may run on CPUs enough for the thread to help.
bool receiving_thread_may_help();

class receiving_thread {
public:
    struct slot {
        enum class kind { call, back };
        kind what = kind::call;
        bool hung_up = false;  // back: the listener reported that no filtered task is left
        received_call call;    // back: only checked and more_pending, from a last look
    };

    // Its reads of the targets' memory are published in accesses, when given.
    receiving_thread(supervisor &served, std::size_t known_threads, access_slot *accesses = nullptr);
    ~receiving_thread();  // stops the thread, receiving or not
    receiving_thread(const receiving_thread &) = delete;
    receiving_thread &operator=(const receiving_thread &) = delete;

    // Hands receiving to the thread; the owner must not receive until a
    // slot of kind back has come.
    void start();
    // Asks for receiving back now rather than once the queue is quiet.
    void give_back();
    // Readable (an eventfd, close-on-exec) when a slot is ready and the
    // owner may have gone to sleep since it found none.
    int ready() const { return ready_; }
    void clear_ready();
    // The next slot in the order received, or null; pop once it is served.
    slot *front();
    void pop();

private:
    void run();
    // Receives until the queue stays empty or the thread stops.
    void receive_until_idle();
    slot &next_free();
    void publish();
    void hand_back(bool hung_up);

    supervisor receiver_;
    access_slot *accesses_;
    int listener_;
    int ready_ = -1;
    int attention_ = -1;  // readable when stopping or back is wanted
    std::unique_ptr<slot[]> slots_;
    std::atomic<std::uint32_t> head_{0};    // the owner's next slot
    std::atomic<std::uint32_t> tail_{0};    // the thread's next slot
    std::atomic<bool> room_wanted_{false};  // the thread waits for the owner to pop
    std::atomic<std::uint32_t> receiving_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> back_wanted_{false};
    std::thread thread_;
};

}  // namespace revozavoz::emulator
