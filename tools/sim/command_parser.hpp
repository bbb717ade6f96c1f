// The device's side of the command protocol. Every record a program writes
// is untrusted: any bytes, any length. Parsing never throws on content and
// never reads past the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace revozavoz::sim {

struct register_command {
    std::string name;
};
struct timeout_command {
    std::int32_t units;
};
struct trigger_command {};
struct release_command {};
struct init_start_command {
    std::int32_t units;
};
struct init_done_command {};
struct start_command {
    std::string name;
};
// What was wrong, for the log; the bytes themselves are the caller's.
struct invalid_command {
    std::string_view reason;
};

using command = std::variant<register_command, timeout_command, trigger_command, release_command, init_start_command,
                             init_done_command, start_command, invalid_command>;

command parse_command(std::span<const std::byte> record);

// The bytes before the first space (all of them when there is none): what a
// write fault is matched against, whether or not the rest parses.
std::string_view command_word(std::span<const std::byte> record);

// The seven words the device understands, for checking option values.
bool is_command_word(std::string_view word);

// Lossless, printable and JSON-safe: bytes 0x20..0x7e stay as they are except
// '\' (written "\\") and '"' (written "\x22"); every other byte is "\xHH".
std::string escape_bytes(std::span<const std::byte> bytes);
std::string escape_bytes(std::string_view bytes);

inline std::span<const std::byte> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace revozavoz::sim
