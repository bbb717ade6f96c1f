// The simulated watchdog driver: what each connection's commands mean, when
// the device sends its event byte, and when a client has expired. Pure: time
// comes in with every call and everything that happens goes out as an event,
// so it runs the same under a test's clock as under the real one.
#pragma once

#include "command_parser.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace sim {

using clock = std::chrono::steady_clock;
using time_point = clock::time_point;
using duration = std::chrono::nanoseconds;
using connection_id = std::uint64_t;

struct model_config {
    duration unit = std::chrono::seconds(1);
    double ping_fraction = 0.5;  // of the timeout after the last trigger; 0: no event
    bool allow_close = false;    // a close without "release" is then no expiry
    bool exclusive = false;      // one open connection at a time; others get EBUSY
    bool reset_on_expiry = false;
    int refuse_open = 0;         // errno every open fails with; 0: none
    // Well-formed writes of these command words fail with the errno.
    std::map<std::string, int, std::less<>> write_faults;
};

enum class event_kind {
    open, refused, register_, timeout, trigger, release, init_start, init_done,
    start, invalid, ping, expired, close, exit,
};
std::string_view event_name(event_kind kind);

enum class expiry_cause { countdown, close, init, announcement };
std::string_view cause_name(expiry_cause cause);

struct expiry {
    expiry_cause cause;
    std::int64_t timeout = 0;  // units the deadline was set to
    duration late{};           // past the deadline when it was noticed
    duration since_trigger{};  // since the last trigger (or since the countdown began)
    std::uint64_t triggers = 0;
    bool reset = false;        // the simulated reset follows
};

struct totals {
    std::uint64_t clients = 0;
    std::uint64_t triggers = 0;
    std::uint64_t expiries = 0;
};

// A client as the summary lists it.
struct client_record {
    pid_t pid = 0;
    std::optional<std::string> name;
    std::uint64_t triggers = 0;
    std::uint64_t expiries = 0;
    bool released = false;
};

struct event {
    time_point at;
    event_kind kind;
    pid_t pid = 0;
    std::optional<std::string> name;   // raw bytes
    std::optional<std::int64_t> value; // "timeout", "init-start"; trigger count; record length; signal
    std::optional<int> status;         // exit
    int error = 0;                     // errno the open or write was failed with
    std::string bytes;                 // invalid: the record, at most shown_bytes of it
    std::string_view reason;           // invalid: what was wrong; refused: why, when the emulator failed
    std::optional<expiry> expired;
    bool released = false;             // close
    bool client = false;               // close: it registered or counted down
    std::optional<totals> summary;     // exit
};

// An invalid record is shown up to this many bytes; its length is given in full.
inline constexpr std::size_t shown_bytes = 256;
// Clients kept for the summary's list; the counts cover every client.
inline constexpr std::size_t listed_clients = 100;

class driver_model {
public:
    using sink = std::function<void(const event &)>;

    driver_model(model_config config, sink report);

    // 0 accepts an open; otherwise the errno it fails with.
    int admit(pid_t pid, time_point now);
    // An admitted open that the emulator could not serve (error: why).
    void open_failed(pid_t pid, int error, time_point now);
    // An admitted open became connection id (chosen by the caller, unique).
    void open(connection_id id, pid_t pid, time_point now);
    // 0 lets the write through; otherwise the errno it fails with. length is
    // the writer's; record may hold only the first bytes of a longer write.
    int write(connection_id id, pid_t pid, std::span<const std::byte> record, std::size_t length, time_point now);
    void close(connection_id id, time_point now);
    // Reports what fell due up to now; returns the connections that are owed
    // one event byte each.
    std::vector<connection_id> advance(time_point now);
    std::optional<time_point> next_deadline() const;
    // The program has ended: reports its exit status (128+N after signal N,
    // which is then given) and the summary.
    void finish(pid_t pid, int status, std::optional<int> signal, time_point now);

    bool any_expired() const { return totals_.expiries > 0; }
    bool reset_requested() const { return reset_; }
    const totals &counts() const { return totals_; }
    // Closed clients first, then open ones; at most listed_clients.
    std::vector<client_record> clients() const;
    std::size_t open_connections() const { return connections_.size(); }

private:
    struct connection {
        pid_t pid = 0;
        std::optional<std::string> name;
        std::optional<std::string> announcing;  // after "start NAME", until its "timeout"
        bool client = false;
        bool released = false;
        bool counting = false;
        bool ping_owed = false;
        bool expired = false;  // the countdown ran out and was not restarted
        std::int32_t timeout = 0;
        time_point last_trigger{};
        time_point ping_at{};
        time_point deadline{};
        std::uint64_t triggers = 0;
        std::uint64_t expiries = 0;
    };
    struct announcement {
        pid_t pid = 0;
        std::string name;
        std::int32_t timeout = 0;
        time_point deadline;
    };
    struct init_phase {
        pid_t pid = 0;
        std::int32_t limit = 0;
        time_point deadline;
    };

    static event make(event_kind kind, time_point now, pid_t pid, const connection *c);
    void emit(const event &e);
    void apply(connection_id id, connection &c, const command &cmd, event &e, time_point now);
    void set_counting(connection_id id, connection &c, bool counting);
    void start_countdown(connection_id id, connection &c, time_point now);
    void expire(connection *c, expiry x, event e);
    void become_client(connection &c);
    void satisfy_announcements(const std::string &name);
    static client_record record_of(const connection &c);
    duration units(std::int64_t n) const { return config_.unit * n; }

    model_config config_;
    sink report_;
    std::map<connection_id, connection> connections_;
    std::set<connection_id> counting_;  // those whose countdown runs: all that time can touch
    std::vector<announcement> announcements_;
    std::optional<init_phase> init_;
    totals totals_;
    std::vector<client_record> listed_;
    bool reset_ = false;
};

}  // namespace sim
