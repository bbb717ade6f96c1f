#include "command_writer.hpp"

#include "constants.hpp"
#include "io_failure.hpp"
#include "revozavoz.h"

#include <charconv>
#include <cstring>
#include <unistd.h>

namespace revozavoz {

namespace {

struct command_buffer {
    char bytes[longest_command];
    std::size_t length = 0;

    void append(const char *data, std::size_t count) {
        std::memcpy(bytes + length, data, count);
        length += count;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
};

int32_t send(int fd, const command_buffer &command) { return result_of_io(write(fd, command.bytes, command.length)); }

}  // namespace

int32_t write_command(int fd, std::string_view command) {
    return result_of_io(write(fd, command.data(), command.size()));
}

int32_t write_command(int fd, std::string_view prefix, const char *name, std::size_t name_length) {
    command_buffer command;
    command.append(prefix);
    command.append(name, name_length);
    return send(fd, command);
}

int32_t write_command(int fd, std::string_view prefix, int32_t number) {
    command_buffer command;
    command.append(prefix);
    char *const digits = command.bytes + command.length;
    const auto converted = std::to_chars(digits, command.bytes + sizeof command.bytes, number);
    command.length += static_cast<std::size_t>(converted.ptr - digits);
    return send(fd, command);
}

std::ptrdiff_t measure_name(const char *name) {
    if (name == nullptr) return -1;
    const std::size_t length = strnlen(name, WATCHDOG_NAME_MAX + 1);
    return length > WATCHDOG_NAME_MAX ? -1 : static_cast<std::ptrdiff_t>(length);
}

}  // namespace revozavoz
