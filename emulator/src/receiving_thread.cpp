/*
 * Moves seccomp notifications from the listener into a ring of slots on a second thread, and lets
 * the owner's thread take them out in the same order. The thread writes tail_ and the owner writes
 * head_, so the slots need no lock. start() sets receiving_, and the thread then fills slots until
 * the queue goes quiet or give_back() is called, ending its turn with a slot of kind back. Sleeps
 * are ended through ready_ for the owner, and through attention_, receiving_ and head_ for the
 * thread.
 */
#include "receiving_thread.hpp"

#include "thread_wake_ups.hpp"

#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace revozavoz::emulator {

bool receiving_thread_may_help() {
    // The CPUs this process may run on, not the machine's: a simulator
    // pinned to one would only switch between its threads.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    return CPU_COUNT(&allowed) >= receiving_thread_cpus;
}

receiving_thread::receiving_thread(supervisor &served, std::size_t known_threads, access_slot *accesses)
    : receiver_(served, known_threads),
      accesses_(accesses),
      listener_(served.listener()),
      ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      attention_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      slots_(std::make_unique<slot[]>(received_ahead)) {
    // The destructor does not run when a constructor throws, so whichever eventfd was made is
    // closed here, with errno saved before close can change it.
    if (ready_ < 0 || attention_ < 0) {
        const int error = errno;
        if (ready_ >= 0) close(ready_);
        if (attention_ >= 0) close(attention_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set first, then each place where the thread may sleep is woken: the poll, the wait
// for a start, the wait for room. A missed one could leave join() hanging.
receiving_thread::~receiving_thread() {
    stopping_.store(true);
    signal_event(attention_);
    receiving_.store(1);
    wake(receiving_);
    wake(head_);
    thread_.join();
    close(ready_);
    close(attention_);
}

void receiving_thread::start() {
    // Cleared before receiving_ is set, or an old request would end the new turn at once.
    back_wanted_.store(false);
    receiving_.store(1);
    wake(receiving_);
}

void receiving_thread::give_back() {
    back_wanted_.store(true);
    signal_event(attention_);
}

void receiving_thread::clear_ready() { clear_event(ready_); }

receiving_thread::slot *receiving_thread::front() {
    const std::uint32_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) return nullptr;
    return &slots_[head % received_ahead];
}

void receiving_thread::pop() {
    head_.fetch_add(1);
    if (room_wanted_.load()) wake(head_);
}

void receiving_thread::run() {
    // Signals are the owner's to take.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::optional<publishing_accesses> published;
    if (accesses_ != nullptr) published.emplace(*accesses_);
    for (;;) {
        while (receiving_.load() == 0) wait_while(receiving_, 0);
        if (stopping_.load()) return;
        receive_until_idle();
    }
}

receiving_thread::slot &receiving_thread::next_free() {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t head = head_.load();
        // Unsigned subtraction stays right when the counters wrap: tail 2 and head 4294967290 give
        // 8 slots in use. When stopping, the slot returned may still be the owner's, so callers
        // check stopping_ before writing to it.
        if (tail - head < received_ahead || stopping_.load()) break;
        room_wanted_.store(true);
        // Looked at again after the wish is out, so that no wake-up is lost.
        if (head_.load() == head && !stopping_.load()) wait_while(head_, head);
        room_wanted_.store(false);
    }
    return slots_[tail % received_ahead];
}

void receiving_thread::publish() {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    // The slot must be filled by now, since front() may return it from here on.
    tail_.store(tail + 1);
    // The owner had served everything before: it may be asleep.
    if (head_.load() == tail) signal_event(ready_);
}

void receiving_thread::hand_back(bool hung_up) {
    slot &back = next_free();
    if (stopping_.load()) return;
    back.what = slot::kind::back;
    back.hung_up = hung_up;
    // A last look, so that the owner goes on from a queue seen empty.
    back.call.checked = received_call::clock::now();
    back.call.more_pending = !hung_up && call_waiting(listener_);
    // Must come before publish(): the owner may call start() as soon as it sees the slot, and a
    // later 0 would wipe out its 1.
    receiving_.store(0);
    publish();
}

void receiving_thread::receive_until_idle() {
    bool pending = false;
    for (;;) {
        if (stopping_.load()) return;
        if (back_wanted_.load()) {
            hand_back(false);
            return;
        }
        if (!pending) {
            pollfd watched[2] = {{listener_, POLLIN, 0}, {attention_, POLLIN, 0}};
            const int count = poll(watched, 2, receiving_idle_ms);
            if (count < 0 && errno == EINTR) continue;
            if ((watched[1].revents & POLLIN) != 0) {
                std::uint64_t asked;
                [[maybe_unused]] const auto got = read(attention_, &asked, sizeof asked);
                continue;  // stopping, or back is wanted (or was, before this turn)
            }
            // With POLLIN also set, the calls still queued are received first.
            const bool hung_up = count > 0 && (watched[0].revents & POLLIN) == 0 && watched[0].revents != 0;
            if (count <= 0 || hung_up) {
                hand_back(hung_up || count < 0);
                return;
            }
            pending = true;
        }
        slot &next = next_free();
        if (stopping_.load()) return;
        next.what = slot::kind::call;
        next.hung_up = false;
        // An unpublished slot leaves tail_ as it was, so the next turn fills the same one.
        if (receiver_.receive(next.call, pending) != supervisor::outcome::answered) {
            // Withdrawn meanwhile, or nothing after all: look again.
            pending = false;
            continue;
        }
        pending = next.call.more_pending;
        publish();
    }
}

}  // namespace revozavoz::emulator
