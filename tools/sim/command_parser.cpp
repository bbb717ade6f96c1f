/*
 * Turns one written record into a typed command, or into invalid_command with a reason.
 * parse_command compares the whole record with the fixed commands, then tries the prefixes, whose
 * remainder goes to parse_name or parse_units. The first word alone tells a malformed command from
 * an unknown one. escape_bytes makes arbitrary bytes printable.
 */
#include "command_parser.hpp"

#include "revozavoz.h"
#include "revozavoz/device_facts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace sim {

namespace {

using revozavoz::init_start_prefix;
using revozavoz::register_prefix;
using revozavoz::start_prefix;
using revozavoz::timeout_prefix;

constexpr std::size_t name_max = WATCHDOG_NAME_MAX;
// INT32_MAX has ten digits; anything longer is out of range before it is read.
constexpr std::size_t most_digits = std::numeric_limits<std::int32_t>::digits10 + 1;

// A view into record, whose bytes must outlive it. The length comes from the span, so a zero byte
// is ordinary content.
std::string_view as_text(std::span<const std::byte> record) {
    return {reinterpret_cast<const char *>(record.data()), record.size()};
}

// Plain decimal: digits only, no sign, no leading zero (except "0" itself).
std::optional<std::int32_t> parse_number(std::string_view digits, std::int32_t smallest) {
    // Ten digits at most keep value within 9999999999, so the 64-bit sum cannot overflow:
    // 2147483648 is read whole, then refused by the range check.
    if (digits.empty() || digits.size() > most_digits) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < smallest || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

template <typename Command>
command parse_name(std::string_view name) {
    // The length in bytes is the one check made here: an empty name passes, and so do unprintable
    // bytes.
    if (name.size() > name_max) return invalid_command{"name longer than 64 bytes"};
    return Command{std::string(name)};
}

template <typename Command>
command parse_units(std::string_view digits, std::int32_t smallest) {
    if (const auto value = parse_number(digits, smallest)) return Command{*value};
    // The texts cover the lower bounds 0 and 1; another value of smallest needs its own. reason is
    // only a view, so it must point at something lasting, such as a literal.
    return invalid_command{smallest == 0 ? "not a number from 0 to 2147483647" : "not a number from 1 to 2147483647"};
}

}  // namespace

command parse_command(std::span<const std::byte> record) {
    const std::string_view text = as_text(record);
    // Compared whole, so an extra byte such as a trailing newline keeps a record from matching.
    if (text == revozavoz::trigger_command) return trigger_command{};
    if (text == revozavoz::release_command) return release_command{};
    if (text == revozavoz::init_done_command) return init_done_command{};
    if (text.starts_with(register_prefix)) return parse_name<register_command>(text.substr(register_prefix.size()));
    if (text.starts_with(start_prefix)) return parse_name<start_command>(text.substr(start_prefix.size()));
    if (text.starts_with(timeout_prefix)) return parse_units<timeout_command>(text.substr(timeout_prefix.size()), 1);
    if (text.starts_with(init_start_prefix))
        return parse_units<init_start_command>(text.substr(init_start_prefix.size()), 0);
    if (text.empty()) return invalid_command{"empty write"};
    return is_command_word(command_word(record)) ? invalid_command{"malformed command"}
                                                 : invalid_command{"unknown command"};
}

std::string_view command_word(std::span<const std::byte> record) {
    const std::string_view text = as_text(record);
    return text.substr(0, text.find(' '));
}

bool is_command_word(std::string_view word) {
    // Cuts a constant at its first space, as command_word cuts a record, so that prefixes and
    // whole commands compare alike.
    auto word_of = [](std::string_view command) { return command.substr(0, command.find(' ')); };
    static constexpr std::array words{register_prefix,
                                      timeout_prefix,
                                      revozavoz::trigger_command,
                                      revozavoz::release_command,
                                      init_start_prefix,
                                      revozavoz::init_done_command,
                                      start_prefix};
    return std::any_of(words.begin(), words.end(), [&](std::string_view known) { return word == word_of(known); });
}

std::string escape_bytes(std::span<const std::byte> bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(bytes.size());
    for (const std::byte b : bytes) {
        // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up.
        const auto c = static_cast<unsigned char>(b);
        // Doubled, so that the four characters \x22 in the input, written \\x22, differ from an
        // escaped quote.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c >= 0x20 && c <= 0x7e && c != '"') {
            escaped += static_cast<char>(c);
        } else {
            escaped += "\\x";
            // Two digits even for small values, so an escape has a fixed length: a newline becomes
            // \x0a.
            escaped += hex[c >> 4];
            escaped += hex[c & 0xf];
        }
    }
    return escaped;
}

std::string escape_bytes(std::string_view bytes) { return escape_bytes(as_bytes(bytes)); }

}  // namespace sim
