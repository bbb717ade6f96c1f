#include "strict_usage.hpp"

#include "revozavoz.hpp"

#include <utility>

namespace strict_usage {

heartbeat_report heartbeat(const char *name) {
    heartbeat_report report;
    revozavoz::registration first(name, report.registered);
    revozavoz::registration reg = std::move(first);
    report.native_handle = reg.native_handle();
    report.timeout = reg.set_timeout(std::chrono::seconds(5));
    const revozavoz::poll_result polled = reg.poll();
    report.polled_event = polled.event;
    report.polled = polled.error;
    report.triggered = reg.trigger();
    report.released = reg.release();
    return report;
}

std::error_code init_start(std::int32_t number) { return revozavoz::init_start(number); }

std::error_code announce(const char *name, long long seconds) {
    return revozavoz::announce(name, std::chrono::seconds(seconds));
}

std::string message_of(std::int32_t code) { return revozavoz::make_error_code(code).message(); }

}  // namespace strict_usage
