// Every command leaves through here: formatted on the stack, sent with one
// write(2). No stdio: dprintf would allocate, add system calls on the device
// and retry short writes.
//
// Inline, so that each operation's command or prefix reaches the write as a
// constant: a fixed command is one write of a literal with no call before
// it, and a prefix a few stores of known bytes.
#pragma once

#include "constants.hpp"
#include "io_failure.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace revozavoz {

// The result code of the write: 0 for any count of 0 or more.
inline int32_t write_command(int fd, std::string_view command) {
    return result_of_io(write(fd, command.data(), command.size()));
}

// prefix, then what put_rest writes at the given position (up to the limit
// it is given; it returns where it stopped), all in one write.
template <typename PutRest>
inline int32_t write_after_prefix(int fd, std::string_view prefix, PutRest put_rest) {
    char command[longest_command];
    std::memcpy(command, prefix.data(), prefix.size());
    const char *const end = put_rest(command + prefix.size(), command + sizeof command);
    return result_of_io(write(fd, command, static_cast<std::size_t>(end - command)));
}

// prefix, then the name's bytes as they are (name_length <= WATCHDOG_NAME_MAX).
inline int32_t write_command(int fd, std::string_view prefix, const char *name, std::size_t name_length) {
    return write_after_prefix(fd, prefix, [name, name_length](char *at, char *) {
        std::memcpy(at, name, name_length);
        return at + name_length;
    });
}

// prefix, then number in decimal (number >= 0, so it is converted unsigned:
// there is never a sign to write).
inline int32_t write_command(int fd, std::string_view prefix, int32_t number) {
    return write_after_prefix(fd, prefix, [number](char *at, char *limit) {
        return std::to_chars(at, limit, static_cast<std::uint32_t>(number)).ptr;
    });
}

// The name's length when it is acceptable, or a negative value for a null or
// overlong name. Never reads more than WATCHDOG_NAME_MAX + 1 bytes.
std::ptrdiff_t measure_name(const char *name);

}  // namespace revozavoz
