/*
 * Each method words one message and queues it in buffer_ through a single line() call; verbose()
 * goes through line() too, so its text gets the same prefix and escaping.
 */
#include "run_log.hpp"

#include "failure_report.hpp"
#include "notify_message.hpp"

namespace revozavoz::cli {

void run_log::line(std::string_view text) {
    buffer_.line(escaped("revozavoz: run: " + name_ + ": " + std::string(text)));
}

void run_log::verbose(std::string_view text) {
    if (verbose_) line(text);
}

void run_log::failure(std::string_view operation, std::int32_t code, int error_number) {
    buffer_.line(escaped(describe_failure("run: " + std::string(operation), code, error_number)));
}

void run_log::problem(std::string_view text) { buffer_.line("revozavoz: run: " + escaped(text)); }

}  // namespace revozavoz::cli
