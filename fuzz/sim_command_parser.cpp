// The simulator's command parser over arbitrary records. Oracle:
//  - a record that parses is the canonical formatting of what it parsed to;
//  - the commands the library writes, built from the same input, all parse
//    to what they carry;
//  - the command word is the bytes before the first space;
//  - escaping is printable, quote-free and lossless.
#include "command_parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace sim = revozavoz::sim;

namespace {

// Aborting is how a broken rule reaches the fuzzer or the replay program as a crash. The record is
// printed escaped because it may hold any bytes, including NUL and newlines.
[[noreturn]] void broken(const char *rule, std::string_view record) {
    std::fprintf(stderr, "sim_command_parser: %s: %s\n", rule, sim::escape_bytes(record).c_str());
    std::abort();
}

void expect(bool condition, const char *rule, std::string_view record) {
    if (!condition) broken(rule, record);
}

// The canonical text of a parsed command; nothing for an invalid one.
std::optional<std::string> formatted(const sim::command &parsed) {
    // The return type is spelled out because the branches yield both strings and nullopt. An
    // alternative that matches no branch falls through to nullopt, so a new command type goes
    // unchecked here until it gets its own line.
    return std::visit(
        [](const auto &c) -> std::optional<std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, sim::register_command>) return "register " + c.name;
            if constexpr (std::is_same_v<T, sim::start_command>) return "start " + c.name;
            if constexpr (std::is_same_v<T, sim::timeout_command>) return "timeout " + std::to_string(c.units);
            if constexpr (std::is_same_v<T, sim::init_start_command>) return "init-start " + std::to_string(c.units);
            if constexpr (std::is_same_v<T, sim::trigger_command>) return std::string("trigger");
            if constexpr (std::is_same_v<T, sim::release_command>) return std::string("release");
            if constexpr (std::is_same_v<T, sim::init_done_command>) return std::string("init-done");
            return std::nullopt;
        },
        parsed);
}

sim::command parse(std::string_view record) { return sim::parse_command(sim::as_bytes(record)); }

// Reverses escape_bytes: a doubled backslash gives one, and a backslash, x and two hex digits give
// one byte. For a\x0a the escape starts at index 1, "0a" becomes byte 10, and i moves to 4 before
// the loop steps past the end.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            return "(bad escape)";
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view record(reinterpret_cast<const char *>(data), size);

    const sim::command parsed = parse(record);
    // Invalid records give nullopt and pass. If "timeout 007" parsed as 7, it would format as
    // "timeout 7" and fail here.
    if (const auto text = formatted(parsed)) expect(*text == record, "parsed record is not canonical", record);
    if (const auto *r = std::get_if<sim::register_command>(&parsed)) expect(r->name.size() <= 64, "long name", record);
    if (const auto *s = std::get_if<sim::start_command>(&parsed)) expect(s->name.size() <= 64, "long name", record);
    // The lower bounds differ as they do in the library: a timeout starts at 1, a start-up number
    // at 0.
    if (const auto *t = std::get_if<sim::timeout_command>(&parsed)) expect(t->units >= 1, "timeout below 1", record);
    if (const auto *n = std::get_if<sim::init_start_command>(&parsed)) expect(n->units >= 0, "negative start", record);

    const std::string_view word = sim::command_word(sim::as_bytes(record));
    // Without a space, find returns npos and substr yields the whole record; a leading space makes
    // the word empty.
    expect(word == record.substr(0, record.find(' ')), "command word", record);

    const std::string escaped = sim::escape_bytes(record);
    // Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7e).
    for (const char c : escaped) expect(c >= 0x20 && c <= 0x7e && c != '"', "escape not printable", record);
    expect(unescaped(escaped) == record, "escape not lossless", record);

    // What the library would send with the same bytes as a name or number.
    const std::string_view name = record.substr(0, std::min<std::size_t>(record.size(), 64));
    // A nullopt never equals a string, so a command that fails to parse breaks the two checks
    // below just as a wrong name does.
    const auto name_of = [](const sim::command &c) -> std::optional<std::string> {
        if (const auto *r = std::get_if<sim::register_command>(&c)) return r->name;
        if (const auto *s = std::get_if<sim::start_command>(&c)) return s->name;
        return std::nullopt;
    };
    // The name may be empty or contain spaces and NULs; all of its bytes must come back.
    expect(name_of(parse("register " + std::string(name))) == std::string(name), "register of a name", record);
    expect(name_of(parse("start " + std::string(name))) == std::string(name), "start of a name", record);
    std::int32_t number = 0;
    // Reads up to four bytes, most significant first: 01 2c gives 300, and empty input leaves 0.
    // Shifting as unsigned avoids signed overflow; a set top bit in four bytes gives a negative
    // number, which skips both checks below.
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        number = static_cast<std::int32_t>(static_cast<std::uint32_t>(number) << 8 | data[i]);
    if (number >= 0) {
        const auto start = parse("init-start " + std::to_string(number));
        // The type test comes first because std::get throws on another alternative.
        expect(std::holds_alternative<sim::init_start_command>(start) &&
                   std::get<sim::init_start_command>(start).units == number,
               "init-start of a number", record);
    }
    if (number >= 1) {
        const auto timeout = parse("timeout " + std::to_string(number));
        expect(std::holds_alternative<sim::timeout_command>(timeout) &&
                   std::get<sim::timeout_command>(timeout).units == number,
               "timeout of a number", record);
    }
    // Reached only when every rule held, since a broken one aborts.
    return 0;
}
