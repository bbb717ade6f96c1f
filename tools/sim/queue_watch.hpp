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
enum loop_key : std::uint64_t { signals_key, listener_key, received_key, timer_key, report_key, ends_key };

// What one wake-up of the loop brought.
struct wake_up {
    time_point at;                            // the clock as the wait returned
    bool received = false;                    // calls received elsewhere are ready, or left over
    std::uint32_t listener = 0;               // the listener's events
    std::optional<time_point> timer_set_for;  // the timer went off, set for this
    std::optional<time_point> signal_at;      // when the first signal came
};

class queue_watch {
public:
    // Watches the host's listener in the loop's set.
    queue_watch(emulator::process_host &host, simulated_device &device, const epoll_set &loop);

    bool listening() const { return listening_; }
    // Calls left over from a full batch wake nothing: the loop must not sleep.
    bool left_over() const { return received_left_; }
    // Before the loop sleeps, a look is due unless the queue was seen empty
    // just now (usually by the look made while a batch's last call was held).
    bool look_due() const;
    // The clock, then the look: found empty, every call made before the
    // clock was read has been served.
    bool looked_empty() { return looked_empty(false); }
    // Whether the queue is known empty after a wake-up that was not for
    // calls (which then turns into one when a look finds a call).
    bool proves(wake_up &woke, bool queue_empty);
    // Serves what the wake-up brought, up to a batch: nullopt when it
    // brought nothing to serve, else whether the queue was emptied.
    std::optional<bool> serve(const wake_up &woke);
    // Receiving comes back to this thread (before the search of /proc).
    void take_receiving_back();
    // Frees the host's slots of the connections the device has ended.
    void forget_ended();

private:
    bool looked_empty(bool exact);
    void seen_empty(time_point checked);
    bool drain_listener();
    void receive_elsewhere();
    bool serve_received();
    void stop_listening();

    emulator::process_host &host_;
    simulated_device &device_;
    const epoll_set &loop_;
    bool listening_ = true;
    bool may_receive_elsewhere_ = false;
    bool receiving_elsewhere_ = false;
    bool received_watched_ = false;
    bool received_left_ = false;
    time_point seen_empty_at_{};
};

}  // namespace revozavoz::sim
