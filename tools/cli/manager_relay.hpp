// What the bridge passes on to a service manager above it (READY=1, STATUS=
// and the like), through the socket NOTIFY_SOCKET named when it started.
// The log is told once that the socket is full, and once that it fails.
#pragma once

#include "notify_socket.hpp"
#include "run_log.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace revozavoz::cli {

class manager_relay {
public:
    explicit manager_relay(run_log &log) : log_(log) {}

    // False with problem set when NOTIFY_SOCKET is set but unusable.
    bool open_from_environment(std::string &problem) { return manager_.open_from_environment(problem); }
    // Passes text (assignments joined by "\n") on; what a full socket does
    // not take is kept and tried again.
    void tell(std::string_view text, std::int64_t now);
    // When to try again (0: nothing is kept).
    std::int64_t retry_due() const { return retry_at_; }
    void retry_when_due(std::int64_t now);

private:
    static constexpr std::int64_t retry_every_ms = 100;

    run_log &log_;
    manager_socket manager_;
    bool failure_told_ = false;
    bool backlog_told_ = false;
    std::int64_t retry_at_ = 0;
};

}  // namespace revozavoz::cli
