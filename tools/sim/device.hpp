// The simulated watchdog as one object: the driver model, what the queue of
// waiting calls proves about when they were made, the driver end of every
// connection and the epoll set that watches them. Time comes in as an
// argument; the emulator reaches it through port() alone, and each of its
// calls goes down into the model and comes back with the answer.
#pragma once

#include "arrival_bound.hpp"
#include "driver_model.hpp"
#include "epoll_set.hpp"
#include "event_log.hpp"
#include "options.hpp"
#include "report_recorder.hpp"

#include "emulator/device.hpp"

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace revozavoz::sim {

class simulated_device {
public:
    // report, if not null, records every event of the model as well.
    simulated_device(const model_config &config, node_choice node, event_log &log, report_recorder *report,
                     time_point start);
    ~simulated_device();
    simulated_device(const simulated_device &) = delete;
    simulated_device &operator=(const simulated_device &) = delete;

    // False when the epoll set for the driver ends could not be made.
    bool made() const { return ends_watch_.made(); }
    // What the emulator asks.
    emulator::device_model &port() { return *port_; }
    // Readable while a driver end has something to take (see settle).
    int ends_ready() const { return ends_watch_.fd(); }

    // The emulator's calls, at now.
    emulator::node_status node() const { return node_; }
    int accept_open(pid_t tid, pid_t pid, time_point now);
    void open_failed(pid_t pid, int error, time_point now);
    void connected(connection_id id, pid_t pid, int driver_end, time_point now);
    void refused(pid_t pid, std::string path, std::string_view reason, int error, time_point now);
    void memory_stalled(pid_t pid, std::string_view call, time_point now) { model_.memory_stalled(pid, call, now); }
    int write(connection_id id, pid_t tid, pid_t pid, std::span<const std::byte> record, std::size_t length,
              time_point now);

    // Takes what arrived at the driver ends; each that reached end of file
    // (every client copy closed) ends its connection.
    void settle(time_point now);
    // Some end is not watched: settle on every wake-up, not only when
    // ends_ready() says so.
    bool settle_always() const { return !unwatched_.empty(); }
    // The connections ended since the last time asked, for the host to forget.
    std::vector<connection_id> take_ended() { return std::exchange(ended_, {}); }
    bool has_ends() const { return !ends_.empty(); }

    // The queue was seen empty at checked (the clock read before the look).
    void empty_at(time_point checked) { arrivals_.empty_at(checked); }
    // Event bytes up to now, expiries up to what the queue proves.
    void advance(time_point now);
    std::optional<time_point> next_deadline() { return model_.next_deadline(); }
    bool reset_requested() const { return model_.reset_requested(); }
    bool came_within(double fraction) const { return model_.came_within(fraction); }

    // The tree is held still from at (--stall), until stall_ended: an
    // expiry whose deadline passed meanwhile says so.
    void stall_began(time_point at);
    void stall_ended(time_point at) { stall_ended_ = at; }

    // Once the program and every descendant have gone: ends the connections
    // left, reports what stayed open, the program's end (status as a shell
    // gives it; signal: what ended it) and the summary. True when a client
    // expired.
    bool finish(pid_t program, int status, std::optional<int> signal, time_point now);

private:
    // To the log, and to the report when there is one.
    void publish(const event &e);
    void drain(connection_id id, time_point now);
    void send_event(connection_id id);
    void called(pid_t tid, time_point now);
    void report_overload(time_point now);

    event_log &log_;
    report_recorder *report_;
    driver_model model_;
    emulator::node_status node_;
    arrival_bound arrivals_;
    epoll_set ends_watch_;
    std::map<connection_id, int> ends_;
    // Ends the kernel would not watch: looked at on every settle instead.
    std::set<connection_id> unwatched_;
    std::vector<connection_id> ended_;
    std::unique_ptr<emulator::device_model> port_;
    // One line for each stretch of overload (see report_overload).
    duration overload_waited_{};
    std::uint64_t overload_calls_ = 0;
    time_point overload_reported_{};
    // The last stall, while it holds the tree and after.
    std::optional<time_point> stall_began_;
    std::optional<time_point> stall_ended_;
};

}  // namespace revozavoz::sim
