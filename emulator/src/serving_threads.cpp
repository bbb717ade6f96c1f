#include "serving_threads.hpp"

#include "seccomp_listener.hpp"
#include "thread_wake_ups.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace revozavoz::emulator {

namespace {

// Interrupts a waiting receive; without SA_RESTART, so that it ends.
constexpr int interrupting_signal = SIGURG;
void interrupted(int) {}

// The handler is in place for good once any host has served from threads:
// SIGURG is ignored by default, and stays of no effect.
void install_interruption() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = interrupted;
        sigemptyset(&action.sa_mask);
        return sigaction(interrupting_signal, &action, nullptr) == 0;
    }();
    if (!installed) throw std::system_error(errno, std::generic_category(), "sigaction");
}

}  // namespace

serving_threads::serving_threads(supervisor &served, device_model &model, model_lock &lock, std::size_t count,
                                 std::size_t known_threads, std::span<access_slot> accesses)
    : model_(model), lock_(lock), listener_(served.listener()), ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (ready_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    count = std::min({count, accesses.size(), most_serving_threads});
    try {
        install_interruption();
        for (std::size_t i = 0; i < count; ++i)
            workers_.push_back(std::make_unique<worker>(served, known_threads, accesses[i]));
        for (auto &w : workers_) w->thread = std::thread([this, &w = *w] { run(w); });
    } catch (...) {
        {
            const std::lock_guard held(control_);
            stopping_.store(true);
        }
        changed_.notify_all();
        for (const auto &w : workers_)
            if (w->thread.joinable()) w->thread.join();
        close(ready_);
        throw;
    }
}

serving_threads::~serving_threads() {
    {
        const std::lock_guard held(control_);
        stopping_.store(true);
    }
    changed_.notify_all();
    // A thread may wait for the model's lock with a call in hand, for its
    // turn (having seen stopping_ unset just before the wake-up), or in a
    // receive that the signal may have missed on its way in.
    without_model_lock([this] {
        std::unique_lock held(control_);
        while (ended_ < workers_.size()) {
            held.unlock();
            wake_all(turn_);
            nudge_receiver(true);
            held.lock();
            changed_.wait_for(held, serving_idle);
        }
    });
    for (const auto &w : workers_) w->thread.join();
    close(ready_);
}

template <typename Wait>
void serving_threads::without_model_lock(Wait wait) {
    const bool held = lock_.held_here();
    if (held) lock_.unlock();
    wait();
    if (held) lock_.lock();
}

void serving_threads::start() {
    {
        const std::lock_guard held(control_);
        back_wanted_.store(false);
        ++generation_;
        active_ = workers_.size();
        serving_ = true;
        back_.reset();
    }
    changed_.notify_all();
}

std::optional<serving_threads::handed_back> serving_threads::take_back() {
    const std::lock_guard held(control_);
    if (serving_ || !back_) return std::nullopt;
    clear_event(ready_);
    return std::exchange(back_, std::nullopt);
}

serving_threads::handed_back serving_threads::take_back_now() {
    back_wanted_.store(true);
    without_model_lock([this] {
        std::unique_lock held(control_);
        while (serving_) {
            held.unlock();
            nudge_receiver(true);
            held.lock();
            changed_.wait_for(held, serving_idle);
        }
    });
    return take_back().value_or(handed_back{});
}

void serving_threads::nudge_receiver(bool always) {
    const pid_t receiver = receiver_.load();
    const clock::rep since = waiting_since_.load();
    if (receiver == 0 || since == 0) return;
    if (!always && clock::now().time_since_epoch().count() - since < clock::duration(serving_idle).count()) return;
    back_wanted_.store(true);
    syscall(SYS_tgkill, getpid(), receiver, interrupting_signal);
}

void serving_threads::run(worker &w) {
    // Signals are the owner's to take; the one that ends a receive comes
    // only in one (see serve_until_idle).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const publishing_accesses published(w.accesses);
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock held(control_);
            changed_.wait(held, [&] { return stopping_.load() || generation_ != seen; });
            if (stopping_.load()) {
                ++ended_;
                changed_.notify_all();
                return;
            }
            seen = generation_;
        }
        serve_until_idle(w);
        leave();
    }
}

// The last thread out makes a look of its own: with no call in service, a
// queue found empty proves that every call made before has been answered.
void serving_threads::leave() {
    {
        const std::lock_guard held(control_);
        if (--active_ > 0) return;
        handed_back back;
        const auto checked = clock::now();
        pollfd state{listener_, POLLIN, 0};
        const int count = poll(&state, 1, 0);
        back.hung_up = count > 0 && (state.revents & POLLIN) == 0;
        if (count == 0 || back.hung_up) back.empty_at = checked;
        back_ = back;
        serving_ = false;
        // Under the lock, so that take_back clears it: one left readable
        // would wake the owner without end while the threads serve next.
        signal_event(ready_);
    }
    changed_.notify_all();
}

// Held for a receive that may wait on a quiet queue: a thread that waits to
// receive meanwhile sees to it that the wait ends once it has been long.
void serving_threads::take_receiving() {
    for (int tried = 0; tried < model_lock::tries_before_sleeping; ++tried) {
        if (!receiving_taken_.exchange(true)) return;
        model_lock::pause_briefly();
    }
    std::unique_lock held(receiving_wait_);
    receiving_waiters_.fetch_add(1);
    // Tried again once counted: a thread giving it up then wakes this one.
    while (receiving_taken_.exchange(true)) {
        if (receiving_free_.wait_for(held, serving_idle) == std::cv_status::timeout) {
            held.unlock();
            nudge_receiver(stopping_.load() || back_wanted_.load());
            held.lock();
        }
    }
    receiving_waiters_.fetch_sub(1);
}

void serving_threads::give_up_receiving() {
    receiving_taken_.store(false);
    if (receiving_waiters_.load() > 0) {
        const std::lock_guard held(receiving_wait_);
        receiving_free_.notify_one();
    }
}

void serving_threads::serve_until_idle(worker &w) {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    sigset_t interrupting;
    sigemptyset(&interrupting);
    sigaddset(&interrupting, interrupting_signal);
    for (;;) {
        take_receiving();
        // Given up on every way out of this turn of the loop.
        struct giving_up {
            serving_threads &threads;
            bool held = true;
            void now() {
                if (std::exchange(held, false)) threads.give_up_receiving();
            }
            ~giving_up() { now(); }
        } receiving{*this};
        if (stopping_.load() || back_wanted_.load()) return;
        received_call &call = *w.call;
        const bool look = clock::now() - last_look_ >= serving_look_every;
        receiver_.store(tid);
        waiting_since_.store(clock::now().time_since_epoch().count());
        // Asked back before the wait began: the signal may have come too early.
        if (back_wanted_.load() || stopping_.load()) {
            waiting_since_.store(0);
            return;
        }
        // Only the wait in the kernel may be interrupted: the look at the
        // queue, a read of the caller's memory or a path walk after it
        // would take EINTR for an empty queue or a caller gone, whose call
        // then goes unanswered.
        const supervisor::outcome received = w.served.receive(call, true, look, &interrupting);
        waiting_since_.store(0);
        if (received == supervisor::outcome::failed) {
            back_wanted_.store(true);
            return;
        }
        // Interrupted, or withdrawn meanwhile: receive again.
        if (received != supervisor::outcome::answered) continue;
        if (look) last_look_ = clock::now();
        const std::uint32_t turn = next_turn_++;
        receiving.now();
        serve_in_turn(w, turn);
    }
}

bool serving_threads::wait_for_turn(std::uint32_t turn) {
    // Usually the call before is being judged: it comes sooner than a wake-up.
    for (int tried = 0; tried < model_lock::tries_before_sleeping; ++tried) {
        if (turn_.load() == turn) return true;
        model_lock::pause_briefly();
    }
    for (;;) {
        const std::uint32_t now = turn_.load();
        if (now == turn) return true;
        if (stopping_.load()) return false;
        turn_waiters_.fetch_add(1);
        // Looked at again once counted, so that no wake-up is lost.
        if (turn_.load() == now && !stopping_.load()) wait_while(turn_, now);
        turn_waiters_.fetch_sub(1);
    }
}

void serving_threads::pass_turn(std::uint32_t turn) {
    turn_.store(turn + 1);
    if (turn_waiters_.load() > 0) wake_all(turn_);
}

void serving_threads::serve_in_turn(worker &w, std::uint32_t turn) {
    const received_call &call = *w.call;
    if (!wait_for_turn(turn)) return;
    served_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock model(lock_);
    const answer reply = w.served.judge_received(call);
    // Every call received before this one has been judged now.
    if (!call.more_pending) model_.queue_empty_at(call.checked);
    if (w.served.owes_follow_up()) {
        // What it owes reaches the model before any later call is judged:
        // a write on a new connection must find it known.
        w.served.answer_judged(call, reply);
        model.unlock();
        pass_turn(turn);
        return;
    }
    model.unlock();
    pass_turn(turn);
    w.served.answer_judged(call, reply);
}

}  // namespace revozavoz::emulator
