/*
 * Gives the event kinds, stall methods and expiry causes the fixed spellings that the JSON log
 * writes as field values. Programs may match on these words, so changing one changes the output
 * format. The views refer to string literals and stay valid for the whole run.
 */
#include "events.hpp"

namespace revozavoz::sim {

std::string_view event_name(event_kind kind) {
    switch (kind) {
    case event_kind::open: return "open";
    case event_kind::refused: return "refused";
    case event_kind::register_: return "register";
    case event_kind::timeout: return "timeout";
    case event_kind::trigger: return "trigger";
    case event_kind::release: return "release";
    case event_kind::init_start: return "init-start";
    case event_kind::init_done: return "init-done";
    case event_kind::start: return "start";
    case event_kind::invalid: return "invalid";
    case event_kind::ping: return "ping";
    case event_kind::expired: return "expired";
    case event_kind::close: return "close";
    case event_kind::exit: return "exit";
    case event_kind::overloaded: return "overloaded";
    case event_kind::unfinished: return "unfinished";
    case event_kind::killed: return "killed";
    case event_kind::memory_stalled: return "memory-stalled";
    case event_kind::near_miss: return "near-miss";
    case event_kind::stalls: return "stalls";
    case event_kind::stalled: return "stalled";
    case event_kind::resumed: return "resumed";
    }
    // Reached only by a value outside the enumerators; without a default, compiler warnings can
    // flag a kind that has no name yet.
    return "?";
}

std::string_view method_name(stall_method method) {
    switch (method) {
    case stall_method::cgroup2: return "cgroup2";
    case stall_method::cgroup1: return "cgroup1";
    case stall_method::signals: return "signals";
    }
    return "?";
}

std::string_view cause_name(expiry_cause cause) {
    switch (cause) {
    // Spelled like the event that sets the countdown, not like the enumerator; an announcement is
    // likewise "start" below.
    case expiry_cause::countdown: return "timeout";
    case expiry_cause::close: return "close";
    case expiry_cause::init: return "init";
    case expiry_cause::announcement: return "start";
    }
    return "?";
}

}  // namespace revozavoz::sim
