// The one line a failed operation prints: the library's message, then the
// cause from errno.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace revozavoz::cli {

// "revozavoz: OPERATION: MESSAGE (CAUSE)" for a negative result code and
// the errno that the failing call left.
std::string describe_failure(std::string_view operation, std::int32_t code, int error_number);

// Prints describe_failure() on stderr.
void report_failure(std::string_view operation, std::int32_t code, int error_number);

// Prints "revozavoz: CONTEXT: TEXT" on stderr.
void report(std::string_view context, std::string_view text);

}  // namespace revozavoz::cli
