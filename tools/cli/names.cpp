/*
 * Three stateless look-ups for the command line: a result code to its name, a signal's text to its
 * number, and a mistyped word to its closest candidate.
 */
#include "names.hpp"

#include "revozavoz.h"
#include "strict_number.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <numeric>
#include <utility>

namespace revozavoz::cli {

std::optional<std::string_view> result_code_name(int code) {
    static constexpr std::pair<int, std::string_view> names[] = {
        {WATCHDOG_OK, "WATCHDOG_OK"},
        {WATCHDOG_ERR_OPEN, "WATCHDOG_ERR_OPEN"},
        {WATCHDOG_ERR_BADFD, "WATCHDOG_ERR_BADFD"},
        {WATCHDOG_ERR_TIMEOUT, "WATCHDOG_ERR_TIMEOUT"},
        {WATCHDOG_ERR_MISC, "WATCHDOG_ERR_MISC"},
        {WATCHDOG_ERR_NAME, "WATCHDOG_ERR_NAME"},
    };
    for (const auto &[value, name] : names)
        if (value == code) return name;
    return std::nullopt;
}

std::optional<int> parse_signal(std::string_view text) {
    std::optional<int> found;
    if (const auto number = parse_whole_number(text, 1, SIGRTMAX)) {
        found = static_cast<int>(*number);
    } else {
        // "SIGABRT" becomes "ABRT", as sigabbrev_np returns names without the prefix. It returns
        // null for a number that has none, hence the check before the comparison.
        if (text.substr(0, 3) == "SIG") text.remove_prefix(3);
        for (int s = 1; s < NSIG && !found; ++s) {
            const char *abbreviation = sigabbrev_np(s);
            if (abbreviation != nullptr && text == abbreviation) found = s;
        }
    }
    // Checked after both branches, so "9", "KILL" and "SIGKILL" are all refused.
    if (found && (*found == SIGKILL || *found == SIGSTOP)) return std::nullopt;
    return found;
}

namespace {

// Keeps one row of the table: after step i, row[j] is the distance from the first i characters of
// a to the first j of b. For "rn" and "run" it goes 0 1 2 3, then 1 0 1 2, then 2 1 1 1, so the
// result is 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten: the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string nearest(std::string_view word, const std::vector<std::string> &candidates) {
    std::string best;
    std::size_t best_distance = 0;
    for (const auto &candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        // An empty best means nothing is chosen yet, so the first candidate is taken at any
        // distance.
        if (best.empty() || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace revozavoz::cli
