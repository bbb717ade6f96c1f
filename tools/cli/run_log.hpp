// What `revozavoz run` says on standard error: every line escaped, prefixed
// with the registration's name, and queued so that a slow reader never
// stops the bridge.
#pragma once

#include "log_buffer.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace revozavoz::cli {

class run_log {
public:
    run_log(std::string name, bool verbose) : name_(std::move(name)), verbose_(verbose) {}

    // "revozavoz: run: NAME: TEXT".
    void line(std::string_view text);
    // The same, with --verbose only.
    void verbose(std::string_view text);
    // A failed library call, as describe_failure() words it.
    void failure(std::string_view operation, std::int32_t code, int error_number);
    // "revozavoz: run: TEXT", for what went wrong before the program ran.
    void problem(std::string_view text);

    log_buffer &buffer() { return buffer_; }

private:
    const std::string name_;
    const bool verbose_;
    log_buffer buffer_;
};

}  // namespace revozavoz::cli
