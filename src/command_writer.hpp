// Every command leaves through here: formatted on the stack, sent with one
// write(2). No stdio: dprintf would allocate, add system calls on the device
// and retry short writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace revozavoz {

// The result code of the write: 0 for any count of 0 or more.
int32_t write_command(int fd, std::string_view command);
// prefix, then the name's bytes as they are (name_length <= WATCHDOG_NAME_MAX).
int32_t write_command(int fd, std::string_view prefix, const char *name, std::size_t name_length);
// prefix, then number in decimal (number >= 0).
int32_t write_command(int fd, std::string_view prefix, int32_t number);

// The name's length when it is acceptable, or a negative value for a null or
// overlong name. Never reads more than WATCHDOG_NAME_MAX + 1 bytes.
std::ptrdiff_t measure_name(const char *name);

}  // namespace revozavoz
