/*
 * Measures a client name for the command code, refusing null and over-long names with -1.
 */
#include "command_writer.hpp"

#include "revozavoz.h"

#include <cstring>

namespace revozavoz {

std::ptrdiff_t measure_name(const char *name) {
    if (name == nullptr) return -1;
    // One byte past the limit is enough to tell 64 from longer.
    const std::size_t length = strnlen(name, WATCHDOG_NAME_MAX + 1);
    return length > WATCHDOG_NAME_MAX ? -1 : static_cast<std::ptrdiff_t>(length);
}

}  // namespace revozavoz
