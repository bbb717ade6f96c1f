// Messages of the result codes.
#include "export.hpp"
#include "revozavoz.h"

#include <cstdint>

namespace {

constexpr const char no_error[] = "No error.";
constexpr const char unknown_error[] = "Unknown error.";

// Indexed by the negated code; code 0 is answered before the table.
constexpr const char *const failure_messages[] = {
    nullptr,
    "Unable to open ZAZ watchdog device. Perhaps already registered.",
    "A file descriptor is invalid.",
    "The set timeout is not valid.",
    "Miscellaneous error during operation on a file descriptor.",
    "Name must be a C-String respecting the max length.",
};

constexpr int32_t lowest_code = WATCHDOG_ERR_NAME;
static_assert(sizeof failure_messages / sizeof failure_messages[0] == 1 - lowest_code);

}  // namespace

REVOZAVOZ_API const char *watchdog_strerror(int32_t code) {
    if (code >= 0) return no_error;
    if (code < lowest_code) return unknown_error;
    return failure_messages[-code];
}
