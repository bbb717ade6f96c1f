/*
 * Turns signals and errno values into text with glibc's lookups, which return null for a value
 * they do not know; the printing functions then fall back on the number.
 */
#include "names.hpp"

#include <charconv>
#include <csignal>
#include <cstring>

namespace revozavoz::tools {

std::string signal_name(int signal_number) {
    // SIGRTMIN moves with the signals the C library keeps for itself, so a
    // real-time signal is named from it.
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
    const char *abbreviation = sigabbrev_np(signal_number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal_number);
}

std::string errno_name(int error) {
    if (const char *name = strerrorname_np(error)) return name;
    return std::to_string(error);
}

std::string errno_message(int error) {
    if (const char *message = strerrordesc_np(error)) return message;
    return "Unknown error " + std::to_string(error);
}

std::optional<int> parse_errno(std::string_view text) {
    int number = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Text that is wholly a number is settled here: "16" gives 16, while "0", "-5" and "5000" give
    // nullopt. "16x" goes on to the names and matches none.
    if (failure == std::errc{} && end == text.data() + text.size())
        return number >= 1 && number <= largest_errno ? std::optional(number) : std::nullopt;
    // There is no lookup from name to value, so each value's name is tried.
    for (int error = 1; error <= largest_errno; ++error) {
        const char *name = strerrorname_np(error);
        if (name != nullptr && text == name) return error;
    }
    return std::nullopt;
}

}  // namespace revozavoz::tools
