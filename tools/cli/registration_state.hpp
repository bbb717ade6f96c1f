// The registration `revozavoz run` keeps for a program, as its notifications
// and its end move it: announced until READY=1, registered, released while
// the watchdog is off or once a stop begins, closed without release when the
// program fails. Every library call goes through a watchdog_port.
#pragma once

#include "notify_message.hpp"
#include "run_log.hpp"
#include "watchdog_port.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace revozavoz::cli {

enum class watch_state {
    starting,  // announced, not registered: waiting for READY=1
    on,        // registered: heartbeats are triggers
    off,       // released after WATCHDOG_USEC=0 or a value that means none, until a WATCHDOG_USEC=N
    stopping,  // released: a stop has begun
    failed,    // closed without release: WATCHDOG=trigger or a failure
};

struct registration_settings {
    std::string name;
    std::optional<std::int32_t> timeout;  // in the driver's unit, from READY=1 on
    driver_unit unit;
};

// Before the program runs: registered at once (with the timeout, if any), or
// the start-up announced for start_units. The handle (-1 when announced), or
// nothing when the start failed, which is then reported on standard error.
std::optional<std::int32_t> begin_registration(watchdog_port &port, const registration_settings &settings,
                                               bool announce, std::int64_t start_units);

class registration_state {
public:
    // With a handle (>= 0) the program is registered already; without one
    // (-1) it is announced, and its start-up ends by start_limit_at_ms.
    registration_state(registration_settings settings, watchdog_port &port, run_log &log, std::int32_t handle,
                       std::int64_t start_limit_at_ms);

    // WATCHDOG=1, WATCHDOG_USEC, READY=1, and EXTEND_TIMEOUT_USEC during the
    // start-up; false for any other action, which is the bridge's.
    bool obey(const notify_action &action, std::int64_t now);
    // WATCHDOG=trigger: closes without release; whether the watchdog was
    // watching (registered, or announced) until then.
    bool fail_now();
    // A stop releases first: the watchdog has nothing to watch in a daemon
    // that is cleaning up, or in what is left of it.
    void begin_stop(std::string_view why);
    // The program failed: a watchdog that watches it sees the failure at once.
    void close_if_watching();
    // The end of the run: what is still registered is released.
    void end();
    // Nothing ran under the announcement: registered and released, so the
    // driver sees it end properly.
    void end_unstarted();

private:
    void heartbeat();
    void ready();
    bool register_now();
    void release(watch_state next);
    void close_unreleased();
    void set_timeout(std::int64_t units);
    void watchdog_off(const std::string &why);
    void extend_start(std::int64_t usec, std::int64_t now);
    std::string unit_text(std::int64_t units) const;

    const registration_settings settings_;
    watchdog_port &port_;
    run_log &log_;
    std::int32_t handle_;
    watch_state state_;
    // While starting: what WATCHDOG_USEC asked for before READY=1, and when
    // the driver's limit for the start-up runs out.
    std::optional<std::int64_t> wanted_timeout_;
    bool wanted_off_ = false;
    std::int64_t start_limit_at_;
    // One quiet line per state about heartbeats that count for nothing.
    std::optional<watch_state> heartbeats_ignored_in_;
};

}  // namespace revozavoz::cli
