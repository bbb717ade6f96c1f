/*
 * Holds the driver side of each connection in a fixed table of slots, gathers the records that
 * clients write, and sends events or ends connections on request. A collector thread polls an
 * eventfd and, with collecting on, the driver ends whose clients have not closed. Callers asking
 * for records drain the same sockets themselves, so records_mutex_ guards the reading. start() has
 * to precede add(), which wakes the collector through the eventfd, and stop() joins the thread
 * before closing any descriptor. The driver_end methods only forward to the table with their id.
 */
#include "driver_ends.hpp"

#include "emulator/driver_end.hpp"
#include "emulator/session.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

constexpr std::size_t largest_record = 65536;

// Adds 1 to the eventfd's counter, which stays readable until it is read, so a wake sent before
// the collector reaches poll() is not lost.
void wake(int fd) {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

}  // namespace

driver_ends::driver_ends(bool collect) : collect_(collect), slots_(std::make_unique<connection_slot[]>(capacity)) {}

void driver_ends::start() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Its poll set is made here, before it runs: with collecting off the
    // collector then never allocates, not even while a test refuses every
    // allocation of the process.
    collector_ = std::thread([this, watched = std::vector<pollfd>(1), ids = std::vector<connection_id>(1)]() mutable {
        collect(std::move(watched), std::move(ids));
    });
}

// Each client is shown end of file first; the drain in records() then takes in what it has written
// so far.
void driver_ends::end_every_connection() {
    for (connection_id id = 1; id <= count(); ++id) {
        close_driver(id);
        records(id);
    }
}

// The flag is set before the wake, so the woken collector sees it, and the join comes before the
// closes, so no closed descriptor is polled. With count_ at 0 and wake_fd_ at -1 afterwards, a
// second call closes nothing again.
void driver_ends::stop() {
    stopping_.store(true);
    if (wake_fd_ >= 0) wake(wake_fd_);
    if (collector_.joinable()) collector_.join();
    for (connection_id id = 1; id <= count(); ++id) close(slot(id).driver_fd);
    count_.store(0);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
}

// Reads what has arrived at a driver end; under records_mutex_.
void driver_ends::drain(connection_slot &s) {
    if (s.client_closed.load()) return;
    std::vector<char> buffer(largest_record);
    for (;;) {
        const ssize_t got = receive_record(s.driver_fd, buffer.data(), buffer.size());
        if (got < 0) return;
        if (got == 0) {
            // End of file, or an empty record while the client is still there.
            pollfd state{s.driver_fd, POLLRDHUP, 0};
            // The zero timeout only asks for the present state. While the client is open poll()
            // returns 0, and the empty record is stored below like any other.
            if (poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0) {
                s.client_closed.store(true);
                return;
            }
        }
        s.records.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
}

void driver_ends::collect(std::vector<pollfd> watched, std::vector<connection_id> ids) {
    for (;;) {
        // watched and ids run in parallel, with the eventfd at index 0 and an unused id beside it.
        // Rebuilding both each round takes in new connections and leaves out closed ones, whose
        // hang-up would otherwise end every poll() at once.
        watched.assign(1, pollfd{wake_fd_, POLLIN, 0});
        ids.assign(1, 0);
        const std::size_t connections = collect_ ? count() : 0;
        for (connection_id id = 1; id <= connections; ++id) {
            const connection_slot &s = slot(id);
            if (s.client_closed.load()) continue;
            watched.push_back({s.driver_fd, POLLIN, 0});
            ids.push_back(id);
        }
        // After EINTR the revents are all zero, so this round drains nothing and the next one
        // polls again.
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
        if ((watched[0].revents & POLLIN) != 0) {
            // Reading resets the counter; otherwise the next poll() would return at once.
            std::uint64_t ignored;
            (void)!read(wake_fd_, &ignored, sizeof ignored);
            if (stopping_.load()) return;
        }
        // Taken only after poll(), so callers can read records while the collector waits.
        std::lock_guard lock(records_mutex_);
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents != 0) drain(slot(ids[i]));
        }
    }
}

void driver_ends::add(const new_connection &connection) {
    // The descriptor belongs to this object from here on, so one that has no slot is closed at
    // once.
    if (connection.id > capacity) {
        close(connection.driver_end);
        return;
    }
    connection_slot &s = slot(connection.id);
    s.driver_fd = connection.driver_end;
    s.flags = connection.flags;
    s.tid = connection.tid;
    // Published last, with release order, so a thread that acquires the new count finds the slot
    // filled. The count is the id itself: ids must come one after another, as loops run from 1 to
    // it.
    count_.store(connection.id, std::memory_order_release);
    wake(wake_fd_);
}

bool driver_ends::any_client_open() const {
    for (connection_id id = 1; id <= count(); ++id) {
        const connection_slot &s = slot(id);
        if (s.client_closed.load()) continue;
        pollfd state{s.driver_fd, POLLRDHUP, 0};
        // Only a hang-up is asked about, so unread records do not matter: 0 means that the client
        // is still there.
        if (poll(&state, 1, 0) == 0) return true;
    }
    return false;
}

std::vector<std::string> driver_ends::records(connection_id id) {
    std::lock_guard lock(records_mutex_);
    // Draining here adds what the collector has not picked up, and is the way records are read at
    // all when collecting is off. The caller gets a copy of everything so far; nothing is removed.
    drain(slot(id));
    return slot(id).records;
}

bool driver_ends::send_event(connection_id id, char byte) const {
    const connection_slot &s = slot(id);
    if (s.driver_closed.load()) return false;
    // A full socket buffer or a departed client gives false, without blocking or raising SIGPIPE.
    return send(s.driver_fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

void driver_ends::close_driver(connection_id id) {
    std::lock_guard lock(records_mutex_);
    connection_slot &s = slot(id);
    // Only the first call shuts the socket down. The descriptor itself stays open until stop(), so
    // owns() still reports it and later records can be drained.
    if (s.driver_closed.exchange(true)) return;
    // The client's reads see end of file; its writes still arrive, as they
    // would at a driver, instead of failing with EPIPE and raising SIGPIPE.
    shutdown(s.driver_fd, SHUT_WR);
}

bool driver_ends::client_closed(connection_id id) {
    std::lock_guard lock(records_mutex_);
    drain(slot(id));
    return slot(id).client_closed.load();
}

bool driver_ends::owns(int fd) const {
    if (fd == wake_fd_) return true;
    for (connection_id id = 1; id <= count(); ++id) {
        if (slot(id).driver_fd == fd) return true;
    }
    return false;
}

std::vector<std::string> driver_end::records() const { return ends_->records(id_); }
bool driver_end::send_event(char byte) const { return ends_->send_event(id_, byte); }
void driver_end::close() const { ends_->close_driver(id_); }
bool driver_end::client_closed() const { return ends_->client_closed(id_); }
int driver_end::open_flags() const { return ends_->open_flags(id_); }
pid_t driver_end::opener() const { return ends_->opener(id_); }

}  // namespace revozavoz::emulator
