// One line per event, for a person or (--json) for a program. Names and
// command bytes go through escape_bytes in both forms, so the JSON is always
// valid and nothing of an arbitrary name is lost. Lines are formatted
// directly into one buffer and written out by flush(): the simulator flushes
// on a timer and at exit, or (each_line) as each line is written, so that on
// a terminal a line comes before anything its call lets the program print.
#pragma once

#include "events.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace revozavoz::sim {

enum class log_format { human, json };

struct log_style {
    log_format format = log_format::human;
    bool quiet = false;      // the summary (JSON: the exit line) alone
    bool colour = false;     // human lines only
    bool each_line = false;  // every line reaches out as it is written
};

class event_log {
public:
    // Lines go to out, which stays the caller's; it is given a buffer of its own.
    event_log(std::FILE *out, log_style style, time_point start, duration unit);

    void write(const event &e);
    // JSON: one line per client, before the exit line (the human summary
    // lists them after it).
    void write_clients(const std::vector<client_record> &clients, time_point now);
    // After the exit line: the clients, the triggers and the expiries.
    void write_summary(const totals &counts, const std::vector<client_record> &clients);
    // Everything written so far reaches out.
    void flush();
    bool unflushed() const { return unflushed_; }

    // One line, without its newline and without colour.
    std::string format(const event &e) const;

private:
    void human(const event &e, std::string &line) const;
    void json(const event &e, std::string &line) const;
    std::string units(std::int64_t n) const;

    std::FILE *out_;
    log_style style_;
    time_point start_;
    duration unit_;
    std::string line_;  // reused, so that a line costs no allocation once warm
    bool unflushed_ = false;
};

// Colour for a human log: out is a terminal and NO_COLOR is unset or empty.
bool colour_wanted(std::FILE *out);
// Each line as it happens: out is a terminal, where the program's own lines
// land beside the log's.
bool each_line_wanted(std::FILE *out);

}  // namespace revozavoz::sim
