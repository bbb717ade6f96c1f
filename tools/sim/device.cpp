#include "device.hpp"

#include "common/names.hpp"
#include "message.hpp"

#include "emulator/driver_end.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace revozavoz::sim {

namespace {

// Overload is reported at most this often, so that it does not feed itself
// with log lines.
constexpr auto overload_report_interval = std::chrono::seconds(1);

emulator::node_status node_of(const node_choice &choice) {
    emulator::node_status status;
    status.major = choice.major;
    switch (choice.kind) {
    case node_kind::char_device: status.kind = emulator::node_kind::char_device; break;
    case node_kind::misc:
        status.kind = emulator::node_kind::char_device;
        status.major = emulator::misc_major;
        break;
    case node_kind::missing: status.kind = emulator::node_kind::missing; break;
    case node_kind::regular: status.kind = emulator::node_kind::regular_file; break;
    case node_kind::directory: status.kind = emulator::node_kind::directory; break;
    case node_kind::fifo: status.kind = emulator::node_kind::fifo; break;
    case node_kind::block: status.kind = emulator::node_kind::block_device; break;
    }
    return status;
}

// The one place that speaks the emulator's device interface: it reads the
// clock once per call and hands the call on.
class emulator_port final : public emulator::device_model {
public:
    explicit emulator_port(simulated_device &device) : device_(device) {}

    emulator::node_status node() override { return device_.node(); }
    int accept_open(const emulator::open_request &request) override {
        return device_.accept_open(request.tid, request.pid, clock::now());
    }
    void open_failed(const emulator::open_request &request, int error) override {
        device_.open_failed(request.pid, error, clock::now());
    }
    void connected(const emulator::new_connection &connection) override {
        device_.connected(connection.id, connection.pid, connection.driver_end, clock::now());
    }
    void refused(const emulator::refusal &refusal) override {
        device_.refused(refusal.pid, refusal.path, refusal.reason, refusal.error, clock::now());
    }
    void memory_stalled(const emulator::memory_stall &stall) override {
        device_.memory_stalled(stall.pid, stall.call == nullptr ? "" : stall.call, clock::now());
    }
    void queue_empty_at(time_point checked) override { device_.empty_at(checked); }
    emulator::verdict device_write(const emulator::write_request &request) override {
        const int error =
            device_.write(request.connection, request.tid, request.pid, request.bytes, request.length, clock::now());
        return error == 0 ? emulator::verdict::proceed() : emulator::verdict::fail(error);
    }

private:
    simulated_device &device_;
};

}  // namespace

simulated_device::simulated_device(const model_config &config, node_choice node, event_log &log,
                                   report_recorder *report, time_point start)
    : log_(log),
      report_(report),
      model_(config, [this](const event &e) { publish(e); }),
      node_(node_of(node)),
      arrivals_(start),
      port_(std::make_unique<emulator_port>(*this)) {}

void simulated_device::publish(const event &e) {
    // By the deadline, not by when it was noticed.
    const bool during_stall = e.kind == event_kind::expired && stall_began_ &&
                              e.at - e.expired->late >= *stall_began_ &&
                              (!stall_ended_ || e.at - e.expired->late <= *stall_ended_);
    if (!during_stall) {
        log_.write(e);
        if (report_ != nullptr) report_->record(e);
        return;
    }
    event marked = e;
    marked.expired->during_stall = true;
    log_.write(marked);
    if (report_ != nullptr) report_->record(marked);
}

void simulated_device::stall_began(time_point at) {
    stall_began_ = at;
    stall_ended_.reset();
}

simulated_device::~simulated_device() {
    for (const auto &[id, fd] : ends_) ::close(fd);
}

int simulated_device::accept_open(pid_t tid, pid_t pid, time_point now) {
    called(tid, now);
    // A close made before the open must count before the open is judged
    // (--exclusive), though the loop may not have looked at the ends since:
    // calls are served in batches.
    settle(now);
    return model_.admit(pid, now);
}

void simulated_device::open_failed(pid_t pid, int error, time_point now) { model_.open_failed(pid, error, now); }

void simulated_device::connected(connection_id id, pid_t pid, int driver_end, time_point now) {
    model_.open(id, pid, now);
    ends_[id] = driver_end;
    if (!ends_watch_.add(driver_end, id)) {
        // Out of epoll watches: its close is then looked for at every settle,
        // which the loop then makes at every wake-up.
        if (unwatched_.empty())
            say("cannot watch a connection's end (" + tools::errno_message(errno) + "): its close may be seen late");
        unwatched_.insert(id);
    }
}

void simulated_device::refused(pid_t pid, std::string path, std::string_view reason, int error, time_point now) {
    model_.refuse(pid, std::move(path), reason, error, now);
}

int simulated_device::write(connection_id id, pid_t tid, pid_t pid, std::span<const std::byte> record,
                            std::size_t length, time_point now) {
    called(tid, now);
    return model_.write(id, pid, record, length, now);
}

// Every open and write of the device, before it is judged.
void simulated_device::called(pid_t tid, time_point now) {
    const duration waited = arrivals_.call(tid, now);
    // Also while a long queue is drained, event bytes go at their time.
    advance(now);
    if (waited <= promised_precision) return;
    overload_waited_ = std::max(overload_waited_, waited);
    ++overload_calls_;
    if (now - overload_reported_ >= overload_report_interval) report_overload(now);
}

void simulated_device::report_overload(time_point now) {
    if (overload_calls_ == 0) return;
    event e;
    e.at = now;
    e.kind = event_kind::overloaded;
    e.waited = std::exchange(overload_waited_, duration{});
    e.calls = std::exchange(overload_calls_, 0);
    log_.write(e);
    overload_reported_ = now;
}

void simulated_device::settle(time_point now) {
    std::array<epoll_event, 256> ready{};
    const int count = ends_watch_.wait(ready, 0);
    for (int i = 0; i < count; ++i) drain(ready[i].data.u64, now);
    for (auto it = unwatched_.begin(); it != unwatched_.end();) drain(*it++, now);
}

// Takes what arrived (the model judged each write already); at end of file
// every client copy is closed and the connection ends.
void simulated_device::drain(connection_id id, time_point now) {
    const auto found = ends_.find(id);
    if (found == ends_.end()) return;
    char record[emulator::max_write_shown];
    ssize_t got = 0;
    while ((got = emulator::receive_record(found->second, record, sizeof record)) > 0) {
    }
    if (got < 0 && errno == EAGAIN) return;
    ends_watch_.remove(found->second);
    ::close(found->second);
    ends_.erase(found);
    unwatched_.erase(id);
    model_.close(id, now);
    ended_.push_back(id);
}

void simulated_device::send_event(connection_id id) {
    const auto found = ends_.find(id);
    static constexpr char event_byte = 'p';
    // A client that never reads may fill its queue; the byte is then lost,
    // as a real device's would be.
    if (found != ends_.end()) send(found->second, &event_byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void simulated_device::advance(time_point now) {
    // Event bytes go at their time; expiries wait for what the queue proves.
    for (const connection_id id : model_.advance(arrivals_.settled(), now)) send_event(id);
}

bool simulated_device::finish(pid_t program, int status, std::optional<int> signal, time_point now) {
    // Connections whose clients all died: their driver ends are at end of file.
    std::vector<connection_id> open;
    for (const auto &[id, fd] : ends_) open.push_back(id);
    for (const connection_id id : open) drain(id, now);
    report_overload(now);
    model_.report_unfinished(now);
    log_.write_clients(model_.clients(), now);
    model_.finish(program, status, signal, now);
    log_.write_summary(model_.counts(), model_.clients());
    if (report_ != nullptr) report_->summary(model_.clients());
    return model_.any_expired();
}

}  // namespace revozavoz::sim
