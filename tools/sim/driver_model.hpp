// The simulated watchdog driver: what each connection's commands mean, when
// the device sends its event byte, and when a client has expired. Pure: time
// comes in with every call and everything that happens goes out as an event,
// so it runs the same under a test's clock as under the real one.
#pragma once

#include "command_parser.hpp"
#include "deadline_queue.hpp"
#include "events.hpp"
#include "gap_histogram.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace revozavoz::sim {

struct model_config {
    duration unit = std::chrono::seconds(1);
    double ping_fraction = 0.5;  // of the timeout after the last trigger; 0: no event
    bool allow_close = false;    // a close without "release" is then no expiry
    bool exclusive = false;      // one open connection at a time; others get EBUSY
    bool reset_on_expiry = false;
    // A trigger with less than this fraction of its timeout left is a near
    // miss; 0: none.
    double warn_slack = 0.2;
    // The run fails (exit status 4) when a trigger had less than this
    // fraction left; 0: never. Such a trigger is always a near miss too.
    double fail_slack = 0;
    int refuse_open = 0;  // errno every open fails with; 0: none
    // Well-formed writes of these command words fail with the errno.
    std::map<std::string, int, std::less<>> write_faults;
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
    // An open (or mknod) of path was refused, since it would reach a real watchdog.
    void refuse(pid_t pid, std::string path, std::string_view reason, int error, time_point now);
    // The memory of a call by pid did not come; the host killed pid.
    void memory_stalled(pid_t pid, std::string_view call, time_point now);
    // An admitted open became connection id (chosen by the caller, unique).
    void open(connection_id id, pid_t pid, time_point now);
    // 0 lets the write through; otherwise the errno it fails with. length is
    // the writer's; record may hold only the first bytes of a longer write.
    int write(connection_id id, pid_t pid, std::span<const std::byte> record, std::size_t length, time_point now);
    void close(connection_id id, time_point now);
    // Reports what fell due, in the order it fell due: event bytes up to
    // now, expiries up to judged_until (no later than now); returns the
    // connections that are owed one event byte each. The caller says when to
    // advance: a call is judged against the deadlines advanced before it.
    std::vector<connection_id> advance(time_point judged_until, time_point now);
    std::vector<connection_id> advance(time_point now) { return advance(now, now); }
    // The earliest deadline still to come (drops the ones a trigger, release
    // or close made moot).
    std::optional<time_point> next_deadline();
    // Reports an init phase still open and each announced client that never
    // registered; then it is the program's turn to end.
    void report_unfinished(time_point now);
    // The program has ended: reports its exit status (128+N after signal N,
    // which is then given) and the summary.
    void finish(pid_t pid, int status, std::optional<int> signal, time_point now);

    bool any_expired() const { return totals_.expiries > 0; }
    // Whether any trigger had less than fraction of its timeout left.
    bool came_within(double fraction) const { return least_fraction_ < fraction; }
    bool reset_requested() const { return reset_; }
    const totals &counts() const { return totals_; }
    // Closed clients first, then open ones; at most listed_clients.
    std::vector<client_record> clients() const;
    std::size_t open_connections() const { return connections_.size(); }

private:
    struct connection {
        connection_id id = 0;
        pid_t pid = 0;
        std::optional<std::string> name;
        std::optional<std::string> announcing;  // after "start NAME", until its "timeout"
        bool client = false;
        bool released = false;
        bool counting = false;
        bool ping_owed = false;
        bool expired = false;  // the countdown ran out and was not restarted
        std::int32_t timeout = 0;
        time_point last_trigger{};  // or the "timeout" that started the countdown
        time_point ping_at{};
        time_point deadline{};
        std::uint64_t triggers = 0;
        std::uint64_t expiries = 0;
        std::uint64_t countdown = 0;  // which countdown the queued deadlines belong to
        std::uint64_t near_misses = 0;
        std::optional<trigger_margin> least_slack;
        double least_fraction = std::numeric_limits<double>::infinity();  // least_slack's
        std::unique_ptr<gap_histogram> gaps;  // from the first trigger of a running countdown
    };
    struct announcement {
        pid_t pid = 0;
        std::string name;
        std::int32_t timeout = 0;
        time_point since;
        time_point deadline;
    };
    struct init_phase {
        pid_t pid = 0;
        std::int32_t limit = 0;
        time_point since;
        time_point deadline;
        std::uint64_t number = 0;
    };
    static event make(event_kind kind, time_point now, pid_t pid, const connection *c);
    void emit(const event &e);
    void apply(connection_id id, connection &c, const command &cmd, event &e, time_point now);
    void set_counting(connection &c, bool counting);
    void start_countdown(connection_id id, connection &c, time_point now);
    void expire(connection *c, expiry x, event e);
    trigger_margin margin_of(const connection &c, time_point now) const;
    void count_margin(connection &c, const trigger_margin &m, pid_t pid, time_point now);
    void become_client(connection &c);
    // A name has one pending announcement at most: a registration satisfies
    // it, a new announcement replaces it.
    void withdraw_announcement(const std::string &name);
    void queue(time_point at, due_kind kind, std::uint64_t owner, std::uint64_t generation);
    // Whether a queued deadline still matches its owner.
    bool current(const due &d) const;
    static client_record record_of(const connection &c);
    duration units(std::int64_t n) const { return config_.unit * n; }

    model_config config_;
    sink report_;
    std::map<connection_id, connection> connections_;
    deadline_queue deadlines_;
    std::map<std::uint64_t, announcement> announcements_;  // by number, which is the order they were made
    std::uint64_t announced_ = 0;
    std::optional<init_phase> init_;
    std::uint64_t init_phases_ = 0;
    totals totals_;
    std::vector<client_record> listed_;
    double near_miss_below_;                                           // fraction of the timeout
    double least_fraction_ = std::numeric_limits<double>::infinity();  // of every trigger of a running countdown
    bool reset_ = false;
};

}  // namespace revozavoz::sim
