// The queue of calls waiting for the simulator, and what it proves about
// when they were made (arrival_bound.hpp). Serves them through the host in
// batches, on the loop's thread or, under load, received on a thread of the
// host's own; every look that finds the queue empty moves the device's bound
// on. The one place that drives the host's serving.
#pragma once

#include "device.hpp"
#include "epoll_set.hpp"
#include "events.hpp"

#include "emulator/process_host.hpp"

#include <cstdint>
#include <optional>

namespace revozavoz::sim {

// What each member of the loop's epoll set is.
enum loop_key : std::uint64_t { signals_key, listener_key, timer_key, report_key, ends_key };

// What one wake-up of the loop brought.
struct wake_up {
    time_point at;                            // the clock as the wait returned
    bool calls = false;                       // the host reported calls ready, or a batch left some
    std::optional<time_point> timer_set_for;  // the timer went off, set for this
    std::optional<time_point> signal_at;      // when the first signal came
};

class queue_watch {
public:
    // Watches the host's readiness in the loop's set.
    queue_watch(emulator::process_host &host, simulated_device &device, const epoll_set &loop);

    bool listening() const { return listening_; }
    // Calls left over from a full batch wake nothing: the loop must not sleep.
    bool left_over() const { return served_left_; }
    // Before the loop sleeps, a look is due unless the queue was seen empty
    // just now (usually by the look made while a batch's last call was held).
    bool look_due() const;
    // The clock, then the look: found empty, every call made before the
    // clock was read has been served.
    bool looked_empty() { return take(host_.serve(0)); }
    // What a wake-up that brought no calls proves: the deadlines its timer
    // or signal stood for may be judged. Whether the queue is known empty.
    bool proves(const wake_up &woke, bool queue_empty);
    // Serves what is waiting, up to a batch (the loop must still see signals
    // and closes): nullopt when nothing more will come, else whether the
    // last look found the queue empty.
    std::optional<bool> serve();
    // Receiving comes back to this thread (before the search of /proc).
    void take_receiving_back() { take(host_.receive_here()); }
    // Frees the host's slots of the connections the device has ended.
    void forget_ended();

private:
    // What a serve proved; true when it found the queue empty.
    bool take(const emulator::served_calls &served);
    void seen_empty(time_point checked);

    emulator::process_host &host_;
    simulated_device &device_;
    bool listening_ = true;
    bool served_left_ = false;  // the last batch ended with calls ready
    time_point seen_empty_at_{};
};

}  // namespace revozavoz::sim
