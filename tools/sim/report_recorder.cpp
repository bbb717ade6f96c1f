/*
 * Folds a run's events into lanes of counted marks, one lane per client connection, and into bands
 * for init phases and announcements. record() is the way in: it first widens the columns if the
 * event's time lies past them, then sends triggers straight to their lane and other events through
 * client_event() and program_event(). lanes_ and states_ grow together and share one index.
 * Deadlines that lie past the columns wait in states_, outside the lane's totals, until a widening
 * lets release_held() mark them.
 */
#include "report_recorder.hpp"

#include <algorithm>

namespace revozavoz::sim {

namespace {

// The first columns are this wide (2^17 ns, about 0.13 ms): a short run is
// drawn as finely as a pixel allows.
constexpr unsigned first_shift = 17;

// Bin i takes fractions from i/20 up to (i + 1)/20: 0.37 * 20 = 7.4 goes to bin 7. A fraction of 1
// would give 20, so the min puts it in the last bin, 19; values outside 0 to 1 land in the end
// bins.
std::size_t slack_bin(double fraction) {
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    return std::min(slack_bins - 1, static_cast<std::size_t>(clamped * static_cast<double>(slack_bins)));
}

}  // namespace

report_recorder::report_recorder(time_point start, duration unit) : start_(start), unit_(unit), shift_(first_shift) {
    // Lanes never move: a lane's columns are allocated once.
    lanes_.reserve(listed_clients);
    states_.reserve(listed_clients);
    lane_index_.reserve(listed_clients);
}

// A time before the start counts as 0. The shifts and the casts to unsigned elsewhere rely on a
// value that is not negative.
std::int64_t report_recorder::since_start(time_point t) const {
    return std::max<std::int64_t>(0, (t - start_).count());
}

// Adds up the counts, not the entries: one entry can stand for several deadlines.
std::uint64_t report_recorder::held(std::size_t lane) const {
    std::uint64_t n = 0;
    const lane_state &state = states_.at(lane);
    for (std::size_t i = 0; i < state.held_count; ++i) n += state.held[i].count;
    return n;
}

std::optional<std::size_t> report_recorder::lane_of(const event &e, bool becomes_client) {
    if (e.connection == 0) return std::nullopt;
    // Connection 0 was turned away above, so the initial last_connection_ of 0 never matches.
    // Lanes are not removed, so a remembered index stays valid.
    if (e.connection == last_connection_) return last_lane_;
    if (const auto found = lane_index_.find(e.connection); found != lane_index_.end()) {
        last_connection_ = e.connection;
        last_lane_ = found->second;
        return found->second;
    }
    // An event that does not make a client, such as a ping from a connection without a lane, opens
    // none. The limit also keeps lanes_ within its reserved space, so references to lanes survive
    // the push_back.
    if (!becomes_client || lanes_.size() >= listed_clients) return std::nullopt;
    report_lane lane;
    lane.connection = e.connection;
    lane.pid = e.pid;
    lane.first = since_start(e.at);
    lanes_.push_back(std::move(lane));
    states_.emplace_back();
    lane_index_.emplace(e.connection, lanes_.size() - 1);
    return lanes_.size() - 1;
}

// With the first width, 1'000'000 ns >> 17 is 7, so a mark at 1 ms goes to column 7. The min keeps
// a later time inside the vector, in the last column.
void report_recorder::mark(report_lane &lane, mark_kind kind, std::int64_t at, std::uint32_t count) {
    std::vector<std::uint32_t> &columns = lane.marks[static_cast<std::size_t>(kind)];
    if (columns.empty()) columns.assign(report_columns, 0);
    columns[std::min(report_columns - 1, static_cast<std::size_t>(at >> shift_))] += count;
    lane.totals[static_cast<std::size_t>(kind)] += count;
}

// A deadline lies up to a timeout ahead: it waits until the columns reach
// it, so that a long timeout does not squeeze the run into a few pixels.
// Deadlines past the run's end are counted, never drawn.
void report_recorder::mark_deadline(std::size_t index, std::int64_t at) {
    if (static_cast<std::uint64_t>(at >> shift_) < report_columns) {
        mark(lanes_[index], mark_kind::deadline, at);
        return;
    }
    lane_state &state = states_[index];
    // Two times in one column stay together after every widening, since equal values of at >>
    // shift_ remain equal with a larger shift. Counting them as one entry at the first one's time
    // thus costs no precision.
    if (state.held_count > 0 && (state.held[state.held_count - 1].at >> shift_) == (at >> shift_)) {
        ++state.held[state.held_count - 1].count;
        return;
    }
    if (state.held_count == held_deadlines) {
        // Full: neighbours merge, each pair at the earlier's time. Far
        // deadlines lose precision, and the columns keep to the run.
        for (std::size_t i = 0; i < held_deadlines / 2; ++i)
            state.held[i] = {state.held[2 * i].at, state.held[2 * i].count + state.held[2 * i + 1].count};
        state.held_count = held_deadlines / 2;
    }
    state.held[state.held_count++] = {at, 1};
}

// At first the columns reach 2400 * 131'072 ns, about 0.31 s. An event at 1 s gives column 7629,
// then 3814, then 1907, so two rounds leave a shift of 19.
void report_recorder::reach(std::int64_t at) {
    bool widened = false;
    while (static_cast<std::uint64_t>(at >> shift_) >= report_columns) {
        for (report_lane &lane : lanes_) {
            for (std::vector<std::uint32_t> &columns : lane.marks) {
                if (columns.empty()) continue;
                // Merging in place works because entry i is written only after 2i and 2i + 1 were
                // read, and later rounds read further right. It needs an even report_columns.
                for (std::size_t i = 0; i < report_columns / 2; ++i) columns[i] = columns[2 * i] + columns[2 * i + 1];
                std::fill(columns.begin() + report_columns / 2, columns.end(), 0);
            }
        }
        ++shift_;
        widened = true;
    }
    // Once, after the last round, so that held deadlines are marked at the final width and not
    // merged again.
    if (widened) release_held();
}

void report_recorder::release_held() {
    for (std::size_t index = 0; index < lanes_.size(); ++index) {
        lane_state &state = states_[index];
        std::size_t kept = 0;
        for (std::size_t i = 0; i < state.held_count; ++i) {
            // A copy, because the entries that stay are moved to the front of the same array. kept
            // never passes i, so no unread entry is overwritten.
            const held_deadline h = state.held[i];
            if (static_cast<std::uint64_t>(h.at >> shift_) < report_columns) {
                mark(lanes_[index], mark_kind::deadline, h.at, h.count);
            } else {
                state.held[kept++] = h;
            }
        }
        state.held_count = kept;
    }
}

void report_recorder::open_band(const report_band &band) {
    if (bands_.size() < report_bands)
        bands_.push_back(band);
    else
        ++bands_not_kept_;
}

// Init bands match whatever their name, announcements only by name; the oldest open one wins. The
// pointer is good until the next band is added to bands_. On nullptr, program_event() has nothing
// to end.
report_band *report_recorder::band_open(report_band::kind what, const std::optional<std::string> &name) {
    for (report_band &band : bands_)
        if (band.what == what && band.end == report_band::ending::open &&
            (what == report_band::kind::init || band.name == name))
            return &band;
    return nullptr;
}

void report_recorder::record(const event &e) {
    const std::int64_t at = since_start(e.at);
    latest_ = std::max(latest_, at);
    // Before any mark, so that the event's own column exists. A failed command also moves latest_
    // and the columns, as time passed all the same.
    if (static_cast<std::uint64_t>(at >> shift_) >= report_columns) reach(at);
    // A failed command changed nothing.
    if (e.error != 0) return;
    // The event of almost every call: straight to its lane.
    if (e.kind == event_kind::trigger) {
        if (const std::optional<std::size_t> index = lane_of(e, true)) triggered(*index, e, at);
        return;
    }
    // After "start NAME" the connection's next timeout is the announcement's.
    const bool announcement = e.kind == event_kind::timeout && announcing_.erase(e.connection) > 0;
    if (e.kind == event_kind::start) announcing_.insert(e.connection);
    if (e.kind == event_kind::close) announcing_.erase(e.connection);
    // An announcement's timeout must not reach the connection's lane: it would open one for a
    // connection that is no client, or change a client's countdown.
    if (!announcement) client_event(e);
    program_event(e, announcement);
}

// What a client's connection did, on its lane.
void report_recorder::client_event(const event &e) {
    const std::int64_t at = since_start(e.at);
    const bool becomes_client =
        e.kind == event_kind::register_ || e.kind == event_kind::trigger || e.kind == event_kind::timeout;
    const std::optional<std::size_t> index = lane_of(e, becomes_client);
    if (!index) return;
    report_lane &lane = lanes_[*index];
    lane.last = std::max(lane.last, at);
    // A registration sets the name even over an earlier one; other events only fill in a missing
    // name.
    if (e.kind == event_kind::register_ || !lane.name) lane.name = e.name;
    // The countdown that was running ends; its deadline is marked when it was beaten or missed.
    const auto end_countdown = [&](bool marked) {
        // Must run before the timeout or the start changes: the deadline comes from the old pair.
        if (lane.counting && marked) mark_deadline(*index, lane.countdown_start + lane.timeout);
        lane.counting = false;
    };
    switch (e.kind) {
    case event_kind::timeout:
        end_countdown(true);
        lane.timeout = (unit_ * *e.value).count();
        lane.counting = true;
        lane.countdown_start = at;
        break;
    case event_kind::trigger: triggered(*index, e, at); break;
    case event_kind::ping: mark(lane, mark_kind::ping, at); break;
    case event_kind::near_miss: mark(lane, mark_kind::near_miss, at); break;
    case event_kind::expired:
        mark(lane, mark_kind::expiry, at);
        // Clearing counting here keeps the next trigger from marking the same deadline again. An
        // expiry with another cause ends the countdown without a mark.
        end_countdown(e.expired->cause == expiry_cause::countdown);
        break;
    case event_kind::release:
        end_countdown(false);
        lane.released = true;
        break;
    case event_kind::close:
        end_countdown(false);
        lane.closed = true;
        break;
    default: break;
    }
}

void report_recorder::triggered(std::size_t index, const event &e, std::int64_t at) {
    report_lane &lane = lanes_[index];
    lane.last = std::max(lane.last, at);
    if (!lane.name) lane.name = e.name;
    mark(lane, mark_kind::trigger, at);
    if (e.margin) ++lane.slack[slack_bin(e.margin->fraction())];
    // A trigger restarts the countdown, once a timeout set one.
    if (lane.timeout > 0) {
        // The old countdown's deadline is marked before its start is overwritten. With a timeout
        // of 5 s counting from 2 s, a trigger at 4 s marks 7 s and starts a countdown due at 9 s.
        // After an expiry or a release, counting is false and only the new start is set.
        if (lane.counting) mark_deadline(index, lane.countdown_start + lane.timeout);
        lane.counting = true;
        lane.countdown_start = at;
    }
}

// Init phases and announcements, on the program's lane; the run's end.
void report_recorder::program_event(const event &e, bool announcement) {
    const std::int64_t at = since_start(e.at);
    const auto end_band = [&](report_band::kind what, const std::optional<std::string> &name, report_band::ending how) {
        if (report_band *band = band_open(what, name)) {
            band->to = at;
            band->end = how;
        }
    };
    using kind = report_band::kind;
    using ending = report_band::ending;
    switch (e.kind) {
    case event_kind::init_start:
        // Ends a phase still open before the next begins, so at most one init band is open at a
        // time.
        end_band(kind::init, std::nullopt, ending::replaced);
        open_band({.what = kind::init, .pid = e.pid, .name = std::nullopt, .limit = *e.value, .from = at});
        break;
    case event_kind::init_done: end_band(kind::init, std::nullopt, ending::done); break;
    case event_kind::start: end_band(kind::announcement, e.name, ending::replaced); break;
    case event_kind::register_: end_band(kind::announcement, e.name, ending::registered); break;
    case event_kind::timeout:
        // Its name is the announced one; a client of that name that is
        // registered already needs no announcement.
        if (announcement && std::none_of(lanes_.begin(), lanes_.end(), [&](const report_lane &l) {
                return !l.closed && !l.released && l.name == e.name;
            }))
            open_band({.what = kind::announcement, .pid = e.pid, .name = e.name, .limit = *e.value, .from = at});
        break;
    case event_kind::expired:
        if (e.expired->cause == expiry_cause::init) end_band(kind::init, std::nullopt, ending::expired);
        if (e.expired->cause == expiry_cause::announcement) end_band(kind::announcement, e.name, ending::expired);
        // Only the first reset is kept; later ones leave it alone.
        if (e.expired->reset && !reset_at_) reset_at_ = at;
        break;
    case event_kind::unfinished:
        end_band(*e.open_item == expiry_cause::init ? kind::init : kind::announcement,
                 *e.open_item == expiry_cause::init ? std::nullopt : e.name, ending::unfinished);
        break;
    case event_kind::exit: exit_ = e; break;
    default: break;
    }
}

}  // namespace revozavoz::sim
