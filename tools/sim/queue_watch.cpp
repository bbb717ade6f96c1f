#include "queue_watch.hpp"

#include "message.hpp"

#include <poll.h>
#include <sys/epoll.h>

#include <cstddef>
#include <exception>

namespace revozavoz::sim {

namespace {

// Calls served in one go before the loop looks at signals and closes again.
constexpr std::size_t batch = 4096;
// Calls served in a row with more still waiting before receiving moves to a
// thread of its own (where the host has one).
constexpr std::size_t receive_elsewhere_after = 32;
// A wake-up for calls counts as the queue seen empty when it was seen so at
// most this long before the loop went to sleep; otherwise it looks again.
constexpr auto look_again_after = std::chrono::microseconds(50);

}  // namespace

queue_watch::queue_watch(emulator::process_host &host, simulated_device &device, const epoll_set &loop)
    : host_(host), device_(device), loop_(loop) {
    loop_.add(host_.listener(), listener_key);
    may_receive_elsewhere_ = emulator::process_host::can_receive_elsewhere();
}

bool queue_watch::look_due() const {
    return listening_ && !receiving_elsewhere_ && clock::now() - seen_empty_at_ > look_again_after;
}

// exact: also nothing received and unanswered, which a call held on another
// thread needs.
bool queue_watch::looked_empty(bool exact) {
    const time_point checked = clock::now();
    if (exact ? !host_.nothing_in_flight() : host_.call_waiting()) return false;
    seen_empty(checked);
    return true;
}

void queue_watch::seen_empty(time_point checked) {
    device_.empty_at(checked);
    seen_empty_at_ = checked;
}

bool queue_watch::proves(wake_up &woke, bool queue_empty) {
    if (receiving_elsewhere_) {
        // Nothing waiting and nothing unanswered, whoever holds it.
        return woke.received ? queue_empty : looked_empty(true);
    }
    if (listening_ && woke.listener == 0) {
        // No call was reported with the timer, so none was waiting when it
        // went off: the deadlines it was set for may be judged, whatever
        // came since.
        if (woke.timer_set_for) device_.empty_at(*woke.timer_set_for);
        // Nor with the signal's note, which was in the pipe by then.
        if (woke.signal_at) device_.empty_at(*woke.signal_at);
        const bool empty = looked_empty(false);
        if (!empty) woke.listener = EPOLLIN;
        return empty;
    }
    if (queue_empty) device_.empty_at(woke.at);
    return queue_empty;
}

std::optional<bool> queue_watch::serve(const wake_up &woke) {
    if (woke.received) return serve_received();
    if (listening_ && (woke.listener & EPOLLIN)) return drain_listener();
    if (listening_ && woke.listener != 0) stop_listening();
    return std::nullopt;
}

// Serves what is pending, up to a batch (the loop must still see signals
// and closes). True when the queue was emptied.
bool queue_watch::drain_listener() {
    bool waiting = true;  // the wait's POLLIN: the first receive needs no look
    for (std::size_t n = 0; n < batch; ++n) {
        // The clock before the look: found empty then, so everything made
        // before the clock was read has been served.
        const time_point checked = clock::now();
        // A call served brings the look made while it was held; none
        // (nothing pending, or its caller gone) needs a look of its own.
        waiting = host_.serve_one(waiting) ? host_.more_pending() : host_.call_waiting();
        if (waiting) {
            if (n + 1 >= receive_elsewhere_after && may_receive_elsewhere_) {
                receive_elsewhere();
                return false;
            }
            continue;
        }
        seen_empty(checked);
        return true;
    }
    return false;
}

void queue_watch::receive_elsewhere() {
    loop_.remove(host_.listener());
    try {
        host_.receive_elsewhere();
    } catch (const std::exception &e) {
        say(std::string("receiving stays on one thread: ") + e.what());
        may_receive_elsewhere_ = false;
        loop_.add(host_.listener(), listener_key);
        return;
    }
    if (!received_watched_) loop_.add(host_.received_ready(), received_key);
    received_watched_ = true;
    receiving_elsewhere_ = true;
}

// Serves what was received elsewhere, up to a batch. True when the last look
// found the queue empty. While calls are received elsewhere, each comes with
// its look, and the order received keeps what they prove.
bool queue_watch::serve_received() {
    bool woken = !received_left_;
    bool emptied = false;
    received_left_ = false;
    for (std::size_t n = 0; n < batch;) {
        const emulator::process_host::served_batch served = host_.serve_received(batch - n, woken);
        woken = false;
        n += served.calls;
        emptied = served.empty_at.has_value();
        if (served.empty_at) seen_empty(*served.empty_at);
        if (served.receiving_back) {
            receiving_elsewhere_ = false;
            if (served.hung_up) {
                listening_ = false;
            } else {
                loop_.add(host_.listener(), listener_key);
            }
            break;
        }
        if (!served.more) break;
        received_left_ = n >= batch;
    }
    return emptied;
}

void queue_watch::take_receiving_back() {
    if (!receiving_elsewhere_) return;
    host_.receive_here();
    while (receiving_elsewhere_) {
        pollfd ready{host_.received_ready(), POLLIN, 0};
        poll(&ready, 1, 10);
        serve_received();
    }
}

void queue_watch::stop_listening() {
    loop_.remove(host_.listener());
    listening_ = false;
}

void queue_watch::forget_ended() {
    for (const connection_id id : device_.take_ended()) host_.forget(static_cast<emulator::connection_id>(id));
}

}  // namespace revozavoz::sim
