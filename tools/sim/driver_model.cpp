/*
 * Turns the opens, writes and closes of watchdog clients into events, and queued deadlines into
 * event bytes and expiries. A write is parsed, its error settled, and only an accepted command
 * reaches apply(), which changes the connection, init phase or announcements and queues new
 * deadlines. Changing an owner leaves its old queue entries in place; current() tells them apart
 * by generation or number whenever advance() or next_deadline() asks the queue. Once reset_ is
 * set, opens and writes fail and nothing more falls due.
 */
#include "driver_model.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace revozavoz::sim {

namespace {

// One overload for each command and no catch-all, so a new alternative in the variant does not
// compile until it is given an event kind here.
struct kind_of_command {
    event_kind operator()(const register_command &) const { return event_kind::register_; }
    event_kind operator()(const timeout_command &) const { return event_kind::timeout; }
    event_kind operator()(const trigger_command &) const { return event_kind::trigger; }
    event_kind operator()(const release_command &) const { return event_kind::release; }
    event_kind operator()(const init_start_command &) const { return event_kind::init_start; }
    event_kind operator()(const init_done_command &) const { return event_kind::init_done; }
    event_kind operator()(const start_command &) const { return event_kind::start; }
    event_kind operator()(const invalid_command &) const { return event_kind::invalid; }
};

// Leaves triggers and reset alone; expire() fills them in from the connection and the model's
// state.
expiry expiry_of(expiry_cause cause, std::int64_t timeout, duration late, duration since_trigger) {
    expiry x;
    x.cause = cause;
    x.timeout = timeout;
    x.late = late;
    x.since_trigger = since_trigger;
    return x;
}

}  // namespace

// The near-miss limit is the larger of the two slacks: with 0.2 to warn and 0.3 to fail, a trigger
// with 0.25 left is still reported. It reads config_, not the moved-from parameter, so config_
// must stay declared before it.
driver_model::driver_model(model_config config, sink report)
    : config_(std::move(config)),
      report_(std::move(report)),
      near_miss_below_(std::max(config_.warn_slack, config_.fail_slack)) {}

event driver_model::make(event_kind kind, time_point now, pid_t pid, const connection *c) {
    event e;
    e.at = now;
    e.kind = kind;
    e.pid = pid;
    if (c != nullptr) {
        e.connection = c->id;
        e.name = c->name;
    }
    return e;
}

void driver_model::emit(const event &e) {
    if (report_) report_(e);
}

int driver_model::admit(pid_t pid, time_point now) {
    // A configured error wins over EBUSY. Only a refusal is reported here; an accepted open
    // changes nothing until open() is called.
    int error = config_.refuse_open;
    // After the simulated reset the device takes no one.
    if (error == 0 && (reset_ || (config_.exclusive && !connections_.empty()))) error = EBUSY;
    if (error != 0) {
        event e = make(event_kind::refused, now, pid, nullptr);
        e.error = error;
        emit(e);
    }
    return error;
}

void driver_model::open_failed(pid_t pid, int error, time_point now) {
    event e = make(event_kind::refused, now, pid, nullptr);
    e.error = error;
    e.reason = "the emulator could not serve it";
    emit(e);
}

void driver_model::refuse(pid_t pid, std::string path, std::string_view reason, int error, time_point now) {
    event e = make(event_kind::refused, now, pid, nullptr);
    e.path = std::move(path);
    e.reason = reason;
    e.error = error;
    emit(e);
}

void driver_model::memory_stalled(pid_t pid, std::string_view call, time_point now) {
    event e = make(event_kind::memory_stalled, now, pid, nullptr);
    e.reason = call;
    emit(e);
}

void driver_model::open(connection_id id, pid_t pid, time_point now) {
    // The entry is created by the lookup, so an id still in use would keep the old connection's
    // state.
    connections_[id].id = id;
    connections_[id].pid = pid;
    emit(make(event_kind::open, now, pid, nullptr));
}

int driver_model::write(connection_id id, pid_t pid, std::span<const std::byte> record, std::size_t length,
                        time_point now) {
    const auto found = connections_.find(id);
    // An unknown connection or a write after the reset fails without an event.
    if (found == connections_.end() || reset_) return EIO;
    connection &c = found->second;
    // A length beyond the bytes at hand means the record was cut short, so it is invalid without
    // being parsed.
    const command cmd =
        length > record.size() ? command(invalid_command{"longer than any command"}) : parse_command(record);

    event e = make(std::visit(kind_of_command{}, cmd), now, pid, &c);
    // What was tried is logged whether or not it succeeds.
    if (const auto *r = std::get_if<register_command>(&cmd))
        e.name = r->name;
    else if (const auto *a = std::get_if<start_command>(&cmd))
        e.name = a->name;
    else if (const auto *t = std::get_if<timeout_command>(&cmd))
        e.value = t->units;
    else if (const auto *s = std::get_if<init_start_command>(&cmd))
        e.value = s->units;
    // A timeout that follows "start NAME" belongs to the announced client, so it is logged under
    // that name rather than the connection's own.
    if (e.kind == event_kind::timeout && c.announcing) e.name = c.announcing;
    // The order matters: a malformed record is reported as such even after a release, and injected
    // faults are looked up only for well-formed commands on a connection not yet released.
    if (const auto *bad = std::get_if<invalid_command>(&cmd)) {
        e.reason = bad->reason;
        e.error = EINVAL;
    } else if (c.released) {
        // Changing the kind makes the block below attach the raw bytes, as for a malformed record.
        // An injected fault keeps the command's own kind.
        e.kind = event_kind::invalid;
        e.reason = "after release";
        e.error = EINVAL;
    } else if (const auto fault = config_.write_faults.find(command_word(record));
               fault != config_.write_faults.end()) {
        e.error = fault->second;
    }
    if (e.kind == event_kind::invalid) {
        // A 300-byte record is shown by its first 256 bytes, with 300 as its value.
        const std::size_t shown = std::min(record.size(), shown_bytes);
        e.bytes.assign(reinterpret_cast<const char *>(record.data()), shown);
        e.value = static_cast<std::int64_t>(std::max(length, record.size()));
    }
    // A failed write returns before apply(), so a trigger that fails does not put off the
    // deadline.
    if (e.error != 0) {
        emit(e);
        return e.error;
    }
    apply(id, c, cmd, e, now);
    return 0;
}

void driver_model::become_client(connection &c) {
    // Register, timeout and trigger can each make a client, so the total grows only on the first
    // of them.
    if (!c.client) ++totals_.clients;
    c.client = true;
}

void driver_model::set_counting(connection &c, bool counting) {
    c.counting = counting;
    // Whatever is queued for the old countdown no longer applies.
    ++c.countdown;
}

// The count passed on covers the possible owners: each connection, each announcement and the
// single init phase.
void driver_model::queue(time_point at, due_kind kind, std::uint64_t owner, std::uint64_t generation) {
    deadlines_.push({at, kind, owner, generation}, connections_.size() + announcements_.size() + 1,
                    [this](const due &d) { return current(d); });
}

void driver_model::start_countdown(connection_id id, connection &c, time_point now) {
    // This must come before the queue() calls, since it gives the countdown the new generation
    // that they store.
    set_counting(c, true);
    c.expired = false;
    c.last_trigger = now;
    c.deadline = now + units(c.timeout);
    c.ping_owed = config_.ping_fraction > 0;
    // With a unit of 1 s, a timeout of 10 and a fraction of 0.5, a start at 100 s puts the event
    // byte at 105 s and the deadline at 110 s.
    c.ping_at = now + std::chrono::duration_cast<duration>(units(c.timeout) * config_.ping_fraction);
    if (c.ping_owed) queue(c.ping_at, due_kind::ping, id, c.countdown);
    queue(c.deadline, due_kind::countdown, id, c.countdown);
}

// A ping must also still be owed. Init entries have no owner, so the phase number identifies them;
// announcement numbers are not reused, so an entry for a replaced announcement finds nothing.
bool driver_model::current(const due &d) const {
    switch (d.kind) {
    case due_kind::ping:
    case due_kind::countdown: {
        const auto found = connections_.find(d.owner);
        if (found == connections_.end()) return false;
        const connection &c = found->second;
        return c.counting && c.countdown == d.generation && (d.kind != due_kind::ping || c.ping_owed);
    }
    case due_kind::init: return init_ && init_->number == d.generation;
    case due_kind::announcement: return announcements_.contains(d.owner);
    }
    return false;
}

void driver_model::apply(connection_id id, connection &c, const command &cmd, event &e, time_point now) {
    if (const auto *r = std::get_if<register_command>(&cmd)) {
        c.name = r->name;
        e.name = r->name;
        become_client(c);
        emit(e);
        withdraw_announcement(r->name);
    } else if (const auto *t = std::get_if<timeout_command>(&cmd)) {
        emit(e);
        if (c.announcing) {
            // Taking the name also clears it, so the next timeout on this connection starts the
            // connection's own countdown.
            const std::string name = *std::exchange(c.announcing, std::nullopt);
            // If an unreleased client already holds the name, there is nothing to wait for and no
            // announcement is made.
            const bool registered = std::any_of(connections_.begin(), connections_.end(), [&](const auto &entry) {
                return entry.second.client && !entry.second.released && entry.second.name == name;
            });
            if (!registered) {
                const std::uint64_t number = ++announced_;
                announcements_[number] = {
                    .pid = e.pid, .name = name, .timeout = t->units, .since = now, .deadline = now + units(t->units)};
                queue(now + units(t->units), due_kind::announcement, number, 0);
            }
        } else {
            become_client(c);
            // Has to be set first, because start_countdown() computes both times from it.
            c.timeout = t->units;
            start_countdown(id, c, now);
        }
    } else if (std::holds_alternative<trigger_command>(cmd)) {
        become_client(c);
        ++c.triggers;
        ++totals_.triggers;
        // Taken before last_trigger is overwritten, as the gap is measured from the old value.
        // After an expiry nothing is counting, so the next trigger has no margin.
        if (c.counting) e.margin = margin_of(c, now);
        c.last_trigger = now;
        e.value = static_cast<std::int64_t>(c.triggers);
        emit(e);
        // Follows the emit so that a near miss comes after the trigger it describes.
        if (e.margin) count_margin(c, *e.margin, e.pid, now);
        // Without a timeout, triggers are counted but set no deadline. With one, a trigger
        // restarts the countdown even after it has expired.
        if (c.timeout > 0) start_countdown(id, c, now);
    } else if (std::holds_alternative<release_command>(cmd)) {
        c.released = true;
        // Makes the queued ping and deadline stale, so a released connection can no longer expire.
        set_counting(c, false);
        e.value = static_cast<std::int64_t>(c.triggers);
        emit(e);
    } else if (const auto *s = std::get_if<init_start_command>(&cmd)) {
        emit(e);
        // A second init start replaces the first; the new number makes the earlier deadline stale.
        init_ = init_phase{
            .pid = e.pid, .limit = s->units, .since = now, .deadline = now + units(s->units), .number = ++init_phases_};
        // A limit of zero queues no deadline, but the phase stays open and report_unfinished() can
        // still report it.
        if (s->units > 0) queue(init_->deadline, due_kind::init, 0, init_->number);
    } else if (std::holds_alternative<init_done_command>(cmd)) {
        emit(e);
        init_.reset();
    } else if (const auto *a = std::get_if<start_command>(&cmd)) {
        e.name = a->name;
        emit(e);
        // A start-up that is extended is announced again: the new limit, or
        // none without a timeout, replaces the old one and counts from now.
        withdraw_announcement(a->name);
        c.announcing = a->name;
    }
}

// A countdown starts at its "timeout" (a new one restarts it, with the new
// length) or at the trigger before. A trigger served after the deadline that
// could not be judged yet may have been made in time (it waited in a loaded
// queue): it counts as the whole timeout, no slack left.
trigger_margin driver_model::margin_of(const connection &c, time_point now) const {
    const duration timeout = units(c.timeout);
    // With a timeout of 10 s, a trigger 7 s after the last one has a gap of 7 s, and one served
    // after 12 s is capped at 10 s.
    return {.gap = std::min(now - c.last_trigger, timeout), .timeout = timeout};
}

void driver_model::count_margin(connection &c, const trigger_margin &m, pid_t pid, time_point now) {
    // Made on first use; record_of() gives zero durations for a client that has none.
    if (!c.gaps) c.gaps = std::make_unique<gap_histogram>();
    c.gaps->add(m.gap);
    const double fraction = m.fraction();
    if (fraction < c.least_fraction) {
        c.least_fraction = fraction;
        c.least_slack = m;
    }
    least_fraction_ = std::min(least_fraction_, fraction);
    // A fraction exactly at the limit is no near miss, the same strict comparison as in
    // came_within().
    if (fraction >= near_miss_below_) return;
    ++c.near_misses;
    ++totals_.near_misses;
    event e = make(event_kind::near_miss, now, pid, &c);
    e.margin = m;
    emit(e);
}

void driver_model::withdraw_announcement(const std::string &name) {
    // The queued deadline stays behind and goes stale, because its number is no longer in the map.
    std::erase_if(announcements_, [&](const auto &entry) { return entry.second.name == name; });
}

// c is null for init phases and announcements, which belong to no connection and so count only in
// the totals.
void driver_model::expire(connection *c, expiry x, event e) {
    if (c != nullptr) {
        ++c->expiries;
        x.triggers = c->triggers;
    }
    ++totals_.expiries;
    // True only for the expiry that causes the reset, since reset_ is set right after.
    x.reset = config_.reset_on_expiry && !reset_;
    reset_ = reset_ || x.reset;
    e.expired = x;
    emit(e);
}

void driver_model::close(connection_id id, time_point now) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    connection &c = found->second;
    event e = make(event_kind::close, now, c.pid, &c);
    e.released = c.released;
    e.client = c.client;
    emit(e);
    // A countdown that ran out has already been reported, so closing afterwards does not count a
    // second expiry. A client that only registered is live too.
    const bool live = c.client && !c.released && !c.expired;
    if (live && !config_.allow_close && !reset_) {
        // Without a trigger or a timeout, last_trigger was never set and the difference would mean
        // nothing, so zero is given.
        const duration since = c.triggers > 0 || c.timeout > 0 ? now - c.last_trigger : duration{};
        expire(&c, expiry_of(expiry_cause::close, c.timeout, duration{}, since),
               make(event_kind::expired, now, c.pid, &c));
    }
    // Recorded after expire(), so that the expiry just counted is included, and before the erase,
    // which invalidates c.
    if (c.client && listed_.size() < listed_clients) listed_.push_back(record_of(c));
    connections_.erase(found);
}

client_record driver_model::record_of(const connection &c) {
    return {.pid = c.pid,
            .name = c.name,
            .triggers = c.triggers,
            .expiries = c.expiries,
            .released = c.released,
            .near_misses = c.near_misses,
            .least_slack = c.least_slack,
            .gap_p50 = c.gaps ? c.gaps->percentile(50) : duration{},
            .gap_p99 = c.gaps ? c.gaps->percentile(99) : duration{},
            .gap_max = c.gaps ? c.gaps->max() : duration{}};
}

std::vector<client_record> driver_model::clients() const {
    std::vector<client_record> all = listed_;
    // Open clients fill only the room that closed ones left in the list.
    for (const auto &[id, c] : connections_)
        if (c.client && all.size() < listed_clients) all.push_back(record_of(c));
    return all;
}

std::vector<connection_id> driver_model::advance(time_point judged_until, time_point now) {
    std::vector<connection_id> pings;
    // Expiries may be judged only up to an earlier time than now: with a deadline at 110 s,
    // judged_until at 108 s and now at 112 s, the client has not expired yet.
    judged_until = std::min(judged_until, now);
    const auto live = [this](const due &d) { return current(d); };
    // An expiry that causes the reset ends the loop, and whatever else was due goes unreported.
    while (!reset_) {
        const std::optional<due> fallen = deadlines_.pop_due(judged_until, now, live);
        if (!fallen) break;
        const due &d = *fallen;
        switch (d.kind) {
        case due_kind::ping: {
            // The lookup cannot fail, because the queue hands out only entries that current()
            // accepts.
            connection &c = connections_.at(d.owner);
            c.ping_owed = false;
            emit(make(event_kind::ping, now, c.pid, &c));
            pings.push_back(d.owner);
            break;
        }
        case due_kind::countdown: {
            connection &c = connections_.at(d.owner);
            // Stops the countdown but keeps the deadline and last trigger, from which the lateness
            // below is worked out. A deadline of 110 s handled at 112 s is 2 s late.
            set_counting(c, false);
            c.expired = true;
            expire(&c, expiry_of(expiry_cause::countdown, c.timeout, now - c.deadline, now - c.last_trigger),
                   make(event_kind::expired, now, c.pid, &c));
            break;
        }
        case due_kind::init: {
            // Moved out and cleared first, so the phase is no longer open when its expiry is
            // reported.
            const init_phase phase = *std::exchange(init_, std::nullopt);
            expire(nullptr, expiry_of(expiry_cause::init, phase.limit, now - phase.deadline, duration{}),
                   make(event_kind::expired, now, phase.pid, nullptr));
            break;
        }
        case due_kind::announcement: {
            const auto found = announcements_.find(d.owner);
            // Copied because the erase destroys the entry while its name and times are still
            // needed.
            const announcement a = found->second;
            announcements_.erase(found);
            event e = make(event_kind::expired, now, a.pid, nullptr);
            e.name = a.name;
            expire(nullptr, expiry_of(expiry_cause::announcement, a.timeout, now - a.deadline, duration{}), e);
            break;
        }
        }
    }
    return pings;
}

std::optional<time_point> driver_model::next_deadline() {
    const std::optional<time_point> next = deadlines_.next([this](const due &d) { return current(d); });
    // Nothing is due after a reset, just as advance() then handles nothing.
    if (reset_) return std::nullopt;
    return next;
}

void driver_model::report_unfinished(time_point now) {
    if (init_) {
        event e = make(event_kind::unfinished, now, init_->pid, nullptr);
        e.open_item = expiry_cause::init;
        e.value = init_->limit;
        e.waited = now - init_->since;
        emit(e);
        // Cleared here, as the announcements are below, so a second call reports nothing and their
        // deadlines go stale.
        init_.reset();
    }
    for (const auto &[number, a] : announcements_) {
        event e = make(event_kind::unfinished, now, a.pid, nullptr);
        e.open_item = expiry_cause::announcement;
        e.name = a.name;
        e.value = a.timeout;
        e.waited = now - a.since;
        emit(e);
    }
    announcements_.clear();
}

void driver_model::finish(pid_t pid, int status, std::optional<int> signal, time_point now) {
    event e = make(event_kind::exit, now, pid, nullptr);
    e.status = status;
    e.value = signal;
    // The totals are copied as they stand, so connections must be closed before this for their
    // expiries to be in the summary.
    e.summary = totals_;
    emit(e);
}

}  // namespace revozavoz::sim
