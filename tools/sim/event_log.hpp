// One line per event, for a person or (--json) for a program. Names and
// command bytes go through escape_bytes in both forms, so the JSON is always
// valid and nothing of an arbitrary name is lost.
#pragma once

#include "driver_model.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace sim {

enum class log_format { human, json };

class event_log {
public:
    // Lines go to out, which stays the caller's.
    event_log(std::FILE *out, log_format format, time_point start, duration unit);

    void write(const event &e);
    // After the exit line: the clients, the triggers and the expiries.
    void write_summary(const totals &counts, const std::vector<client_record> &clients);

    std::string format(const event &e) const;

private:
    std::string human(const event &e) const;
    std::string json(const event &e) const;
    std::string units(std::int64_t n) const;

    std::FILE *out_;
    log_format format_;
    time_point start_;
    duration unit_;
};

}  // namespace sim
