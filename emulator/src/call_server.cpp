#include "call_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace revozavoz::emulator {

call_server::call_server(supervisor &served, device_model &model, model_lock &lock, std::size_t threads,
                         std::size_t known_threads, std::span<access_slot> accesses, bool at_once)
    : served_(served),
      model_(model),
      lock_(lock),
      threads_(std::min(threads, accesses.size())),
      known_threads_(known_threads),
      accesses_(accesses),
      at_once_(at_once),
      listener_(served.listener()),
      ready_(epoll_create1(EPOLL_CLOEXEC)),
      may_serve_elsewhere_(threads_ > 0 || receiving_thread_may_help()) {
    if (ready_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    idle_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event timer{};
    timer.events = EPOLLIN;
    if (idle_timer_ < 0 || epoll_ctl(ready_, EPOLL_CTL_ADD, idle_timer_, &timer) != 0) {
        const int error = errno;
        if (idle_timer_ >= 0) close(idle_timer_);
        close(ready_);
        throw std::system_error(error, std::generic_category(), "timerfd");
    }
    watch_only(listener_);
}

call_server::~call_server() {
    receiver_.reset();
    threads_here_.reset();
    close(idle_timer_);
    close(ready_);
}

void call_server::watch_only(int fd) {
    if (watched_ == fd) return;
    if (watched_ >= 0) epoll_ctl(ready_, EPOLL_CTL_DEL, watched_, nullptr);
    watched_ = -1;
    if (fd < 0) return;
    epoll_event watched{};
    watched.events = EPOLLIN;
    if (epoll_ctl(ready_, EPOLL_CTL_ADD, fd, &watched) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    watched_ = fd;
}

void call_server::time_idle(bool on) {
    const timespec every{0, std::chrono::nanoseconds(serving_idle).count()};
    const itimerspec timer{on ? every : timespec{}, on ? every : timespec{}};
    timerfd_settime(idle_timer_, 0, &timer, nullptr);
    std::uint64_t expired;
    [[maybe_unused]] const auto cleared = read(idle_timer_, &expired, sizeof expired);
}

// No filtered task is left: ready() stays quiet from now on.
void call_server::hang_up() {
    hung_up_ = true;
    watch_only(-1);
}

served_calls call_server::serve(std::size_t limit) {
    if (hung_up_) {
        served_calls out;
        out.hung_up = true;
        return out;
    }
    if (!elsewhere_) return serve_here(limit);
    if (receiver_) return serve_received(limit);
    // The threads answer what comes; here receiving coming back is news.
    std::uint64_t expired;
    if (read(idle_timer_, &expired, sizeof expired) > 0) threads_here_->see_to_idle();
    const std::size_t calls = threads_here_->take_served();
    served_calls out;
    if (const auto back = threads_here_->take_back()) out = taken_back(*back);
    out.calls = calls;
    return out;
}

// Each call served brings the look made while it was held; only the first
// of a batch, and one after a call whose caller had gone, looks by itself.
served_calls call_server::serve_here(std::size_t limit) {
    served_calls out;
    bool pending = false;
    for (std::size_t taken = 0;;) {
        // The clock before the look: found empty then, every call made
        // before the clock was read has been answered.
        const auto checked = received_call::clock::now();
        if (!pending) {
            // The set holds the listener alone here. Unlike poll, epoll_wait
            // looks even when this process may open no descriptor at all.
            epoll_event state{};
            const int count = epoll_wait(ready_, &state, 1, 0);
            if (count < 0) return out;
            if (count == 0) {
                out.empty_at = checked;
                return out;
            }
            if ((state.events & EPOLLIN) == 0) {
                // No filtered task is left, so none is waiting either.
                hang_up();
                out.hung_up = true;
                out.empty_at = checked;
                return out;
            }
        }
        // A call is waiting.
        if (at_once_ && may_serve_elsewhere_) {
            serve_elsewhere();
            if (elsewhere_) return out;
        }
        if (taken == limit) {
            out.more = true;
            return out;
        }
        ++taken;
        ++out.calls;
        const bool answered = served_.serve_one(true) == supervisor::outcome::answered;
        pending = answered && served_.more_pending();
        if (answered && !pending) {
            out.empty_at = checked;
            return out;
        }
        if (pending && taken >= serve_elsewhere_after && may_serve_elsewhere_) {
            serve_elsewhere();
            if (elsewhere_) return out;
        }
    }
}

void call_server::serve_elsewhere() {
    try {
        if (threads_ > 0) {
            if (!threads_here_)
                threads_here_ =
                    std::make_unique<serving_threads>(served_, model_, lock_, threads_, known_threads_, accesses_);
            watch_only(threads_here_->ready());
            time_idle(true);
            threads_here_->start();
        } else {
            if (!receiver_) receiver_ = std::make_unique<receiving_thread>(served_, known_threads_, accesses_.data());
            watch_only(receiver_->ready());
            receiver_->start();
        }
        elsewhere_ = true;
    } catch (const std::exception &) {
        // No thread to be had: serving stays on this one.
        may_serve_elsewhere_ = false;
        watch_only(listener_);
    }
}

// Up to and including the first call whose look found the queue empty, so
// that the owner takes each proof before it serves the calls after it.
served_calls call_server::serve_received(std::size_t limit) {
    served_calls out;
    if (!left_over_) receiver_->clear_ready();
    left_over_ = false;
    bool any = false;
    while (out.calls < limit) {
        receiving_thread::slot *next = receiver_->front();
        if (next == nullptr) break;
        any = true;
        const bool back = next->what == receiving_thread::slot::kind::back;
        if (!back) {
            served_.serve_received(next->call);
            ++out.calls;
        }
        if (!next->call.more_pending) out.empty_at = next->call.checked;
        const bool hung_up = next->hung_up;
        receiver_->pop();
        if (back) {
            elsewhere_ = false;
            receiver_->clear_ready();
            if (hung_up) {
                hang_up();
                out.hung_up = true;
            } else {
                watch_only(listener_);
            }
            return out;
        }
        if (out.empty_at) break;
    }
    out.more = receiver_->front() != nullptr;
    left_over_ = out.more;
    if (!any) {
        // Nothing came: whether anything is waiting or held on the other thread.
        const auto checked = received_call::clock::now();
        if (nothing_in_flight(listener_)) out.empty_at = checked;
    }
    return out;
}

served_calls call_server::taken_back(const serving_threads::handed_back &back) {
    served_calls out;
    elsewhere_ = false;
    time_idle(false);
    out.empty_at = back.empty_at;
    if (back.hung_up) {
        hang_up();
        out.hung_up = true;
    } else {
        watch_only(listener_);
    }
    return out;
}

served_calls call_server::receive_here() {
    if (!elsewhere_) return {};
    if (receiver_) return receive_from_thread();
    served_calls out = taken_back(threads_here_->take_back_now());
    out.calls = threads_here_->take_served();
    return out;
}

served_calls call_server::receive_from_thread() {
    served_calls out;
    receiver_->give_back();
    while (elsewhere_) {
        pollfd received{receiver_->ready(), POLLIN, 0};
        poll(&received, 1, 10);
        left_over_ = false;
        const served_calls batch = serve_received(SIZE_MAX);
        out.calls += batch.calls;
        if (batch.empty_at) out.empty_at = batch.empty_at;
        out.hung_up = batch.hung_up;
    }
    return out;
}

}  // namespace revozavoz::emulator
