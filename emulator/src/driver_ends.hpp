// The driver's ends of the in-process host's connections. The supervisor
// adds each as the open is answered; a collector thread reads what arrives
// on them, so that no client blocks on a full socket; the test reads the
// records, sends event bytes and ends the driver's side.
#pragma once

#include "emulator/device.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace revozavoz::emulator {

class driver_ends {
public:
    // Slots made up front: the supervisor may not allocate.
    static constexpr std::size_t capacity = 1024;

    // collect: read every driver end as records arrive (see device_setup).
    explicit driver_ends(bool collect);
    ~driver_ends() { stop(); }
    driver_ends(const driver_ends &) = delete;
    driver_ends &operator=(const driver_ends &) = delete;

    void start();  // the collector; throws std::system_error
    // Whatever a job still waits for on the device ends now: reads see end
    // of file, and a write blocked on a full socket gets room.
    void end_every_connection();
    void stop();  // stops the collector and closes every driver end

    // On the supervisor thread.
    void add(const new_connection &connection);
    // A client end of some connection is still open.
    bool any_client_open() const;

    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    std::vector<std::string> records(connection_id id);
    bool send_event(connection_id id, char byte) const;
    void close_driver(connection_id id);
    bool client_closed(connection_id id);
    int open_flags(connection_id id) const { return slot(id).flags; }
    pid_t opener(connection_id id) const { return slot(id).tid; }
    // A descriptor of the host's own: a driver end, or the collector's.
    bool owns(int fd) const;

private:
    struct connection_slot {
        // Set by the supervisor before the count is published.
        int driver_fd = -1;
        int flags = 0;
        pid_t tid = 0;
        std::atomic<bool> client_closed{false};
        std::atomic<bool> driver_closed{false};
        std::vector<std::string> records;  // under records_mutex_
    };

    connection_slot &slot(connection_id id) { return slots_[id - 1]; }
    const connection_slot &slot(connection_id id) const { return slots_[id - 1]; }
    static void drain(connection_slot &s);
    void collect(std::vector<pollfd> watched, std::vector<connection_id> ids);

    const bool collect_;
    std::unique_ptr<connection_slot[]> slots_;
    std::atomic<std::size_t> count_{0};
    std::mutex records_mutex_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread collector_;
};

}  // namespace revozavoz::emulator
