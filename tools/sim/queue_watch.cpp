#include "queue_watch.hpp"

#include "message.hpp"

#include <sys/epoll.h>

#include <cstddef>

namespace revozavoz::sim {

namespace {

// Calls served in one go before the loop looks at signals and closes again.
constexpr std::size_t batch = 4096;
// A wake-up for calls counts as the queue seen empty when it was seen so at
// most this long before the loop went to sleep; otherwise it looks again.
constexpr auto look_again_after = std::chrono::microseconds(50);

}  // namespace

queue_watch::queue_watch(emulator::process_host &host, simulated_device &device, const epoll_set &loop)
    : host_(host), device_(device) {
    loop.add(host_.ready(), listener_key);
}

bool queue_watch::look_due() const {
    return listening_ && host_.wait_proves_empty() && clock::now() - seen_empty_at_ > look_again_after;
}

bool queue_watch::take(const emulator::served_calls &served) {
    if (served.empty_at) seen_empty(*served.empty_at);
    if (served.hung_up) listening_ = false;
    return served.empty_at.has_value();
}

void queue_watch::seen_empty(time_point checked) {
    device_.empty_at(checked);
    seen_empty_at_ = checked;
}

bool queue_watch::proves(const wake_up &woke, bool queue_empty) {
    // Received on the host's thread: only the looks that come with the calls prove anything.
    if (!host_.wait_proves_empty()) return queue_empty;
    if (listening_ && !woke.calls) {
        // No call was reported with the timer, so none was waiting when it
        // went off: the deadlines it was set for may be judged, whatever
        // came since (serve() looks whether one came after all).
        if (woke.timer_set_for) device_.empty_at(*woke.timer_set_for);
        // Nor with the signal's note, which was in the pipe by then.
        if (woke.signal_at) device_.empty_at(*woke.signal_at);
        return queue_empty;
    }
    if (queue_empty) device_.empty_at(woke.at);
    return queue_empty;
}

std::optional<bool> queue_watch::serve() {
    if (!listening_) return std::nullopt;
    bool emptied = false;
    served_left_ = false;
    for (std::size_t n = 0; n < batch;) {
        const emulator::served_calls served = host_.serve(batch - n);
        n += served.calls;
        emptied = take(served);
        if (!served.more || !listening_) return emptied;
    }
    served_left_ = true;
    return emptied;
}

void queue_watch::forget_ended() {
    for (const connection_id id : device_.take_ended()) host_.forget(static_cast<emulator::connection_id>(id));
}

}  // namespace revozavoz::sim
