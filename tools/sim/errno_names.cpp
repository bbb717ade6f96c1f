/*
 * Converts error numbers to names or messages and back through glibc, falling back to the number
 * itself when glibc has no text for it.
 */
#include "errno_names.hpp"

#include <charconv>
#include <cstring>

namespace sim {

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
    // A whole number outside 1 to largest_errno gives no result. Text such as "12x" fails the end
    // check and is compared with the names instead.
    if (failure == std::errc{} && end == text.data() + text.size())
        return number >= 1 && number <= largest_errno ? std::optional(number) : std::nullopt;
    for (int error = 1; error <= largest_errno; ++error) {
        const char *name = strerrorname_np(error);
        if (name != nullptr && text == name) return error;
    }
    return std::nullopt;
}

}  // namespace sim
