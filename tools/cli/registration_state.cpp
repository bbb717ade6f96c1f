/*
 * Keeps the driver's registration in step with what the program says about itself.
 * begin_registration() either announces a start and gives -1 or registers and gives a handle, from
 * which the constructor picks starting or on. obey() turns parsed actions into driver calls
 * according to state_, and handle_ is passed to the driver only while that is on. Timeout and off
 * requests made during the start are remembered until ready() applies them. The state failed is
 * final: no method leads out of it.
 */
#include "registration_state.hpp"

#include "failure_report.hpp"
#include "revozavoz.h"
#include "run_clock.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace revozavoz::cli {

namespace {

std::string_view state_text(watch_state state) {
    switch (state) {
    case watch_state::starting: return "before READY=1";
    case watch_state::off: return "while the watchdog is off";
    case watch_state::stopping: return "after the stop began";
    case watch_state::on: return "";
    case watch_state::failed: break;
    }
    return "after the watchdog failed";
}

}  // namespace

// The result has three meanings: a handle from 0 up is registered, -1 is announced but without a
// handle yet, and nothing is a failure already reported.
std::optional<std::int32_t> begin_registration(watchdog_port &port, const registration_settings &settings,
                                               bool announce, std::int64_t start_units) {
    if (announce) {
        const std::int32_t result = port.announce(settings.name, static_cast<std::int32_t>(start_units));
        if (result == WATCHDOG_OK) return -1;
        report_failure("run: announce", result, errno);
        return std::nullopt;
    }
    const std::int32_t handle = port.register_client(settings.name);
    if (handle < 0) {
        report_failure("run", handle, errno);
        return std::nullopt;
    }
    if (settings.timeout) {
        const std::int32_t result = port.set_timeout(handle, *settings.timeout);
        if (result != WATCHDOG_OK) {
            report_failure("run: timeout", result, errno);
            // The program will not be run under this registration, so it is given back; if the
            // driver refuses the release, the handle is still closed.
            if (port.release(handle) != WATCHDOG_OK) port.close_unreleased(handle);
            return std::nullopt;
        }
    }
    return handle;
}

registration_state::registration_state(registration_settings settings, watchdog_port &port, run_log &log,
                                       std::int32_t handle, std::int64_t start_limit_at_ms)
    : settings_(std::move(settings)),
      port_(port),
      log_(log),
      handle_(handle),
      state_(handle >= 0 ? watch_state::on : watch_state::starting),
      start_limit_at_(handle >= 0 ? 0 : start_limit_at_ms) {}

// False leaves the action to the caller. That includes WATCHDOG=trigger, which has its own entry
// in fail_now(), and an extension that arrives outside the start-up.
bool registration_state::obey(const notify_action &action, std::int64_t now) {
    using kind = notify_action::kind;
    switch (action.what) {
    case kind::trigger: heartbeat(); return true;
    case kind::set_timeout: set_timeout(action.number); return true;
    case kind::watchdog_off: watchdog_off(action.text); return true;
    case kind::ready: ready(); return true;
    case kind::extend_timeout:
        if (state_ != watch_state::starting) return false;
        extend_start(action.number, now);
        return true;
    default: return false;
    }
}

std::string registration_state::unit_text(std::int64_t units) const {
    return std::to_string(units) + (settings_.unit.microseconds == microseconds_per_millisecond ? " ms" : " s");
}

void registration_state::heartbeat() {
    if (state_ != watch_state::on) {
        // A daemon may send heartbeats for as long as it runs, so a run of ignored ones in the
        // same state is logged once.
        if (heartbeats_ignored_in_ != state_) log_.verbose("ignored WATCHDOG=1 " + std::string(state_text(state_)));
        heartbeats_ignored_in_ = state_;
        return;
    }
    const std::int32_t result = port_.trigger(handle_);
    if (result != WATCHDOG_OK) log_.failure("trigger", result, errno);
}

// Needs a state without a live handle, since handle_ is overwritten. On failure the state becomes
// failed, so callers just return and later requests find nothing to act on.
bool registration_state::register_now() {
    const std::int32_t handle = port_.register_client(settings_.name);
    if (handle < 0) {
        log_.failure("register", handle, errno);
        state_ = watch_state::failed;
        return false;
    }
    handle_ = handle;
    state_ = watch_state::on;
    return true;
}

void registration_state::ready() {
    log_.verbose("ready");
    // A repeated READY=1, such as after a reload, must not register a second time.
    if (state_ != watch_state::starting) return;
    if (!register_now()) return;
    // What the program asked for during its start wins over the configured timeout; with neither,
    // the driver's own setting is left alone.
    const std::optional<std::int64_t> timeout = wanted_timeout_     ? wanted_timeout_
                                                : settings_.timeout ? std::optional<std::int64_t>(*settings_.timeout)
                                                                    : std::nullopt;
    // Registers first even when the watchdog is to be off: until then the driver has an
    // announcement, and release() needs a handle. This comes before the timeout because
    // watchdog_off() leaves an earlier wanted_timeout_ in place.
    if (wanted_off_) {
        release(watch_state::off);
        log_.line("READY=1: registered and released, the watchdog is off");
        return;
    }
    if (timeout) {
        const std::int32_t result = port_.set_timeout(handle_, static_cast<std::int32_t>(*timeout));
        if (result != WATCHDOG_OK) log_.failure("timeout", result, errno);
    }
    log_.verbose("READY=1: registered" + (timeout ? ", timeout " + unit_text(*timeout) : std::string()));
}

void registration_state::close_unreleased() {
    // During the start there is no handle to close unreleased, so one is registered for that
    // purpose.
    if (state_ == watch_state::starting && !register_now()) return;
    if (state_ == watch_state::on) port_.close_unreleased(handle_);
    state_ = watch_state::failed;
}

bool registration_state::fail_now() {
    // Read before close_unreleased(), which leaves the state at failed in every case.
    const bool was_watching = state_ == watch_state::on || state_ == watch_state::starting;
    close_unreleased();
    return was_watching;
}

void registration_state::close_if_watching() {
    // Unlike fail_now(), this leaves off and stopping as they are, with no registration to close.
    if (state_ == watch_state::on || state_ == watch_state::starting) close_unreleased();
}

// Call this while on. After a refused release the handle is closed unreleased and the state still
// moves to next, so that the handle is not used again.
void registration_state::release(watch_state next) {
    const std::int32_t result = port_.release(handle_);
    if (result != WATCHDOG_OK) {
        log_.failure("release", result, errno);
        port_.close_unreleased(handle_);
    }
    state_ = next;
}

void registration_state::begin_stop(std::string_view why) {
    switch (state_) {
    case watch_state::starting:
        // An announced start is ended the same way as in ready(), by registering and releasing at
        // once.
        if (register_now()) release(watch_state::stopping);
        break;
    case watch_state::on: release(watch_state::stopping); break;
    case watch_state::off: state_ = watch_state::stopping; break;
    case watch_state::stopping:
    // A second stop request returns here, without another release or log line.
    case watch_state::failed: return;
    }
    log_.verbose(std::string(why) + ": released");
}

void registration_state::end() {
    // Does nothing while starting; end_unstarted() is the one that also settles an announced
    // start.
    if (state_ == watch_state::on) release(watch_state::stopping);
}

void registration_state::end_unstarted() {
    // If this fails the state is failed, and end() then has nothing to release.
    if (state_ == watch_state::starting) register_now();
    end();
}

void registration_state::set_timeout(std::int64_t units) {
    const std::string asked = "WATCHDOG_USEC: timeout " + unit_text(units);
    switch (state_) {
    case watch_state::stopping:
    case watch_state::failed: log_.verbose("ignored " + asked + " " + std::string(state_text(state_))); return;
    case watch_state::starting:
        // The latest request counts: WATCHDOG_USEC=0 and then a timeout leaves the watchdog on at
        // READY=1, the reverse order leaves it off.
        wanted_timeout_ = units;
        wanted_off_ = false;
        log_.verbose(asked + " from READY=1 on");
        return;
    case watch_state::off:
        // Switching off gave the handle back, so a new registration has to come before the
        // timeout.
        if (!register_now()) return;
        log_.line("registered again");
        break;
    case watch_state::on: break;
    }
    // The cast fits because set_timeout actions are kept below the driver's largest timeout. A
    // refusal leaves the registration on.
    const std::int32_t result = port_.set_timeout(handle_, static_cast<std::int32_t>(units));
    if (result != WATCHDOG_OK)
        log_.failure("timeout", result, errno);
    else
        log_.line("timeout set to " + unit_text(units));
}

void registration_state::watchdog_off(const std::string &why) {
    const std::string said = why.empty() ? "WATCHDOG_USEC=0" : "WATCHDOG_USEC " + why;
    if (state_ == watch_state::starting) {
        wanted_off_ = true;
        log_.line(said + ": the watchdog stays off after READY=1, until a WATCHDOG_USEC=N");
    } else if (state_ == watch_state::on) {
        // Requests in the other states change nothing: off is off already, and stopping and failed
        // have no registration left.
        log_.line(said + ": watchdog off, registration released until a WATCHDOG_USEC=N");
        release(watch_state::off);
    }
}

// As a service manager does during the start-up: the driver is told the new
// limit. An extension never shortens the limit, nor lifts it (a 0 would
// announce none).
void registration_state::extend_start(std::int64_t usec, std::int64_t now) {
    const std::int64_t per_unit = settings_.unit.microseconds;
    // Rounds up without adding to usec first, which could overflow: with units of 1000000, 2500000
    // gives 2 + 1 = 3 units, or 3000 ms. The cap is what announce() can take.
    const std::int64_t units = std::min<std::int64_t>(usec / per_unit + (usec % per_unit != 0), INT32_MAX);
    const std::int64_t until = later_ms(now, units * per_unit / microseconds_per_millisecond);
    // until comes from the rounded units, so the comparison uses the same limit that the driver
    // would be told.
    if (units < 1 || until <= start_limit_at_) {
        log_.verbose("EXTEND_TIMEOUT_USEC=" + std::to_string(usec) + ": the start-up's limit stands");
        return;
    }
    const std::int32_t result = port_.announce(settings_.name, static_cast<std::int32_t>(units));
    if (result != WATCHDOG_OK) {
        log_.failure("announce", result, errno);
    } else {
        // Moved only once the driver has accepted; after a refusal the old limit remains the one
        // to compare with.
        start_limit_at_ = until;
        log_.verbose("EXTEND_TIMEOUT_USEC: announced again, start-up within " + unit_text(units));
    }
}

}  // namespace revozavoz::cli
