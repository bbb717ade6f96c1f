#include "serving_threads.hpp"

#include "seccomp_listener.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace revozavoz::emulator {

namespace {

// Futexes rather than std::atomic::wait, which older toolchains lack.
void wait_while(std::atomic<std::uint32_t> &word, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void signal_event(int fd) {
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void clear_event(int fd) {
    std::uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::size_t serving_threads_here() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return CPU_COUNT(&allowed) >= serving_threads_cpus ? serving_threads_chosen : 1;
}

serving_threads::serving_threads(supervisor &served, device_model &model, model_lock &lock, std::size_t count,
                                 std::size_t known_threads, std::span<access_slot> accesses)
    : model_(model),
      lock_(lock),
      listener_(served.listener()),
      ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      attention_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (ready_ < 0 || attention_ < 0) {
        const int error = errno;
        if (ready_ >= 0) close(ready_);
        if (attention_ >= 0) close(attention_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    count = std::min({count, accesses.size(), most_serving_threads});
    try {
        for (std::size_t i = 0; i < count; ++i)
            workers_.push_back(std::make_unique<worker>(served, known_threads, accesses[i]));
        for (auto &w : workers_) w->thread = std::thread([this, &w = *w] { run(w); });
    } catch (...) {
        stopping_.store(true);
        changed_.notify_all();
        for (auto &w : workers_)
            if (w->thread.joinable()) w->thread.join();
        close(ready_);
        close(attention_);
        throw;
    }
}

serving_threads::~serving_threads() {
    {
        const std::lock_guard held(control_);
        stopping_.store(true);
    }
    changed_.notify_all();
    signal_event(attention_);
    wake_all(turn_);
    // A thread may wait for the model's lock with a call in hand.
    without_model_lock([this] {
        for (auto &w : workers_) w->thread.join();
    });
    close(ready_);
    close(attention_);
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
        clear_event(attention_);
        ++generation_;
        active_ = workers_.size();
        serving_ = true;
        hung_up_ = false;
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
    want_back();
    without_model_lock([this] {
        std::unique_lock held(control_);
        changed_.wait(held, [this] { return !serving_; });
    });
    return take_back().value_or(handed_back{});
}

void serving_threads::want_back() {
    back_wanted_.store(true);
    signal_event(attention_);
}

void serving_threads::run(worker &w) {
    // Signals are the owner's to take.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const publishing_accesses published(w.accesses);
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock held(control_);
            changed_.wait(held, [&] { return stopping_.load() || generation_ != seen; });
            if (stopping_.load()) return;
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
        back.hung_up = hung_up_;
        const auto checked = received_call::clock::now();
        if (hung_up_ || !call_waiting(listener_)) back.empty_at = checked;
        back_ = back;
        serving_ = false;
    }
    changed_.notify_all();
    signal_event(ready_);
}

void serving_threads::serve_until_idle(worker &w) {
    for (;;) {
        std::unique_lock receiving(receive_);
        if (stopping_.load() || back_wanted_.load()) return;
        if (!pending_) {
            pollfd watched[2] = {{listener_, POLLIN, 0}, {attention_, POLLIN, 0}};
            const int count = poll(watched, 2, serving_idle_ms);
            if (count < 0 && errno == EINTR) continue;
            if ((watched[1].revents & POLLIN) != 0) continue;  // stopping, or back is wanted
            const bool hung_up = count > 0 && (watched[0].revents & POLLIN) == 0;
            if (hung_up) {
                const std::lock_guard held(control_);
                hung_up_ = true;
            }
            if (count <= 0 || hung_up) {
                back_wanted_.store(true);
                return;
            }
            pending_ = true;
        }
        received_call &call = *w.call;
        if (w.served.receive(call, pending_) != supervisor::outcome::answered) {
            // Withdrawn meanwhile, or nothing after all: look again.
            pending_ = false;
            continue;
        }
        pending_ = call.more_pending;
        const std::uint32_t turn = next_turn_++;
        receiving.unlock();
        serve_in_turn(w, turn);
    }
}

bool serving_threads::wait_for_turn(std::uint32_t turn) {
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
