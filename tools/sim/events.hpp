// What happens on the simulated device, as the driver model reports it and
// the log prints it: neither needs the other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace revozavoz::sim {

using clock = std::chrono::steady_clock;
using time_point = clock::time_point;
using duration = std::chrono::nanoseconds;
using connection_id = std::uint64_t;

enum class event_kind {
    open,
    refused,
    register_,
    timeout,
    trigger,
    release,
    init_start,
    init_done,
    start,
    invalid,
    ping,
    expired,
    close,
    exit,
    overloaded,      // calls waited longer than the promised precision
    unfinished,      // at exit: an init phase still open, an announced client never registered
    killed,          // at exit: a descendant that had to be signalled
    memory_stalled,  // a call's memory did not come in time: its process was killed
    near_miss,       // a trigger came with less than the warned fraction of its timeout left
    stalls,          // at the start: the stalls planned (--stall), and how the tree is held
    stalled,         // the program tree is held still
    resumed,         // and runs again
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
    bool reset = false;         // the simulated reset follows
    bool during_stall = false;  // the deadline passed while the tree was held still
};

struct totals {
    std::uint64_t clients = 0;
    std::uint64_t triggers = 0;
    std::uint64_t expiries = 0;
    std::uint64_t near_misses = 0;
};

// How close a trigger came to the deadline of the countdown it restarted.
struct trigger_margin {
    duration gap{};      // from the countdown's start (the timeout, or the trigger before) to this trigger
    duration timeout{};  // the countdown's length
    duration slack() const { return timeout - gap; }
    // Of the timeout; negative never: a trigger after the deadline is an expiry, not a trigger.
    double fraction() const {
        return timeout.count() > 0 ? static_cast<double>(slack().count()) / static_cast<double>(timeout.count()) : 0.0;
    }
};

// How a stall holds the tree still.
enum class stall_method { cgroup2, cgroup1, signals };
std::string_view method_name(stall_method method);

// stalls: the plan; stalled: the length planned; resumed: the length it had.
struct stall_note {
    duration length{};                            // stalls: FOR, or random's MAX
    duration every{};                             // stalls: of a fixed plan; zero for a random one
    std::uint64_t seed = 0;                       // stalls: of a random plan
    stall_method method = stall_method::signals;  // stalls
};

// A client as the summary lists it.
struct client_record {
    pid_t pid = 0;
    std::optional<std::string> name;
    std::uint64_t triggers = 0;
    std::uint64_t expiries = 0;
    bool released = false;
    std::uint64_t near_misses = 0;
    std::optional<trigger_margin> least_slack;  // the trigger that came closest; none before a counted trigger
    duration gap_p50{};
    duration gap_p99{};
    duration gap_max{};
};

struct event {
    time_point at;
    event_kind kind;
    pid_t pid = 0;
    connection_id connection = 0;       // the client's connection, when the event is a connection's; else 0
    std::optional<std::string> name;    // raw bytes
    std::optional<std::int64_t> value;  // "timeout", "init-start"; trigger count; record length; signal
    std::optional<int> status;          // exit
    int error = 0;                      // errno the open or write was failed with
    std::string bytes;                  // invalid: the record, at most shown_bytes of it
    std::string_view reason;  // invalid: what was wrong; refused: what it would have reached, or why the emulator
                              // failed; memory-stalled: the call, when known
    std::string path;         // refused by the emulator: as the program passed it
    std::optional<expiry> expired;
    std::optional<trigger_margin> margin;   // trigger (of a running countdown), near-miss
    bool released = false;                  // close
    bool client = false;                    // close: it registered or counted down
    std::optional<totals> summary;          // exit
    duration waited{};                      // overloaded: the longest wait; unfinished: since it began
    std::uint64_t calls = 0;                // overloaded: calls that waited too long
    std::optional<expiry_cause> open_item;  // unfinished: init or announcement
    std::optional<stall_note> stall;        // stalls, stalled, resumed
};

// How late the simulator promises to judge a deadline at most. A call that
// waited longer than this before it was served is reported as overload.
inline constexpr duration promised_precision = std::chrono::milliseconds(1);

}  // namespace revozavoz::sim
