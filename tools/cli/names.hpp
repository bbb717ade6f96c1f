// Names the tool alone shows and takes: of result codes, signals and
// subcommands. Those both tools print are in common/names.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revozavoz::cli {

// "WATCHDOG_ERR_TIMEOUT" for -3: the header's name of a code from -5 to 0;
// nothing for any other value.
std::optional<std::string_view> result_code_name(int code);

// The number of a signal given as "ABRT", "SIGABRT" or "6"; nothing for
// anything else, 0 and SIGKILL/SIGSTOP included.
std::optional<int> parse_signal(std::string_view text);

// The candidate nearest to word by edit distance (the first of equals).
std::string nearest(std::string_view word, const std::vector<std::string> &candidates);

}  // namespace revozavoz::cli
