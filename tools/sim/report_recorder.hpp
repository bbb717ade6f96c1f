// What --report keeps of a run while it runs, for report_writer to draw at
// the end. The run's length is unknown until then, so each lane keeps a
// fixed number of time columns of counts: when an event falls past the
// last, every lane's columns merge pairwise and the columns become twice as
// wide. Memory is fixed per lane, whatever the run's length; a trigger
// costs a lookup and a few increments, and no allocation once its lane
// exists. Time comes in with the events, so a test drives it with its own.
#pragma once

#include "driver_model.hpp"
#include "events.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace revozavoz::sim {

// Columns per lane: twice the drawn width, so that at the end between one
// and two columns fall on each pixel.
inline constexpr std::size_t report_pixels = 1200;
inline constexpr std::size_t report_columns = 2 * report_pixels;
// The slack histogram: bins of the timeout's fraction, from 0 to 100 %.
inline constexpr std::size_t slack_bins = 20;
// Init phases and announcements drawn at most; the rest are counted.
inline constexpr std::size_t report_bands = 256;
// Deadlines past the columns' reach held per lane until the columns reach them.
inline constexpr std::size_t held_deadlines = 64;

enum class mark_kind : std::size_t { trigger, deadline, ping, near_miss, expiry };
inline constexpr std::size_t mark_kinds = 5;

struct report_lane {
    connection_id connection = 0;
    pid_t pid = 0;
    std::optional<std::string> name;
    std::int64_t first = 0;  // ns since the start: the lane's first event
    std::int64_t last = 0;   // its close, or its last event
    bool closed = false;
    bool released = false;
    // Counts per column; a kind's vector stays empty until its first mark.
    std::array<std::vector<std::uint32_t>, mark_kinds> marks;
    std::array<std::uint64_t, mark_kinds> totals{};
    std::array<std::uint64_t, slack_bins> slack{};
    std::uint64_t deadlines_after_end = 0;  // known only once the report is drawn
    // The running countdown, whose deadline is marked once it is restarted or runs out.
    bool counting = false;
    std::int64_t countdown_start = 0;
    std::int64_t timeout = 0;  // ns
};

struct report_band {
    enum class kind { init, announcement };
    enum class ending { open, done, registered, expired, unfinished, replaced };
    kind what = kind::init;
    pid_t pid = 0;
    std::optional<std::string> name;  // announcement
    std::int64_t limit = 0;           // units; 0: none
    std::int64_t from = 0;
    std::int64_t to = 0;
    ending end = ending::open;
};

class report_recorder {
public:
    report_recorder(time_point start, duration unit);

    void record(const event &e);
    void summary(const std::vector<client_record> &clients) { clients_ = clients; }

    time_point start() const { return start_; }
    duration unit() const { return unit_; }
    // Column c covers [c, c + 1) * column_width() ns from the start.
    std::int64_t column_width() const { return std::int64_t{1} << shift_; }
    // ns since the start of the latest event.
    std::int64_t latest() const { return latest_; }
    const std::vector<report_lane> &lanes() const { return lanes_; }
    const std::vector<report_band> &bands() const { return bands_; }
    std::uint64_t bands_not_kept() const { return bands_not_kept_; }
    const std::vector<client_record> &clients() const { return clients_; }
    // The exit event, once it came.
    const std::optional<event> &exit() const { return exit_; }
    // The first expiry that reset the device.
    std::optional<std::int64_t> reset_at() const { return reset_at_; }
    // Deadlines still held past the columns' reach, per lane: past the run's end.
    std::uint64_t held(std::size_t lane) const;

    // The fixed memory of one lane whose every kind of mark has come (bytes).
    static constexpr std::size_t lane_bytes() {
        return sizeof(report_lane) + mark_kinds * report_columns * sizeof(std::uint32_t) +
               held_deadlines * sizeof(std::int64_t) * 2;
    }

private:
    struct held_deadline {
        std::int64_t at = 0;
        std::uint32_t count = 0;
    };
    struct lane_state {
        std::array<held_deadline, held_deadlines> held{};
        std::size_t held_count = 0;
    };

    std::int64_t since_start(time_point t) const;
    // The lane's index, if the event's connection has one (or becomes a client and one is free).
    std::optional<std::size_t> lane_of(const event &e, bool becomes_client);
    void mark(report_lane &lane, mark_kind kind, std::int64_t at, std::uint32_t count = 1);
    void mark_deadline(std::size_t index, std::int64_t at);
    // Widens the columns until at falls in them.
    void reach(std::int64_t at);
    void release_held();
    void open_band(const report_band &band);
    report_band *band_open(report_band::kind what, const std::optional<std::string> &name);
    void client_event(const event &e);
    void triggered(std::size_t index, const event &e, std::int64_t at);
    void program_event(const event &e, bool announcement);

    time_point start_;
    duration unit_;
    unsigned shift_;
    std::int64_t latest_ = 0;
    std::vector<report_lane> lanes_;
    std::vector<lane_state> states_;
    std::unordered_map<connection_id, std::size_t> lane_index_;
    // The lane found last: a busy client's triggers skip the lookup.
    connection_id last_connection_ = 0;
    std::size_t last_lane_ = 0;
    std::unordered_set<connection_id> announcing_;  // after "start NAME", until its "timeout"
    std::vector<report_band> bands_;
    std::uint64_t bands_not_kept_ = 0;
    std::vector<client_record> clients_;
    std::optional<event> exit_;
    std::optional<std::int64_t> reset_at_;
};

}  // namespace revozavoz::sim
