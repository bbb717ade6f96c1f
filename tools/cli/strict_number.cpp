/*
 * Reads a whole number with from_chars, which takes no locale, blanks or "+", and words the
 * refusal.
 */
#include "strict_number.hpp"

#include <charconv>

namespace revozavoz::cli {

std::optional<std::int64_t> parse_whole_number(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "12x" parses as 12 but stops short of end; a number too large for 64 bits leaves value at 0,
    // so error must be checked too.
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
    return value;
}

std::string describe_bad_number(std::string_view what, std::string_view text, std::int64_t low, std::int64_t high) {
    return std::string(what) + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
           ", not \"" + std::string(text) + "\"";
}

}  // namespace revozavoz::cli
