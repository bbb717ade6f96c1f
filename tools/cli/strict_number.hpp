// Whole decimal numbers from the command line, all or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace revozavoz::cli {

// The number in text when text is a plain decimal ("-" allowed, no "+", no
// blanks, no trailing junk) within [low, high]; nothing otherwise.
std::optional<std::int64_t> parse_whole_number(std::string_view text, std::int64_t low, std::int64_t high);

// "WHAT must be a whole number from LOW to HIGH, not "TEXT"".
std::string describe_bad_number(std::string_view what, std::string_view text, std::int64_t low, std::int64_t high);

}  // namespace revozavoz::cli
