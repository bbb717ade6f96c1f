/*
 * Finds out from /proc which processes are below a given one and whether a datagram's sender is
 * among them. descends_from() reads each parent afresh, while descendants_of() takes a snapshot
 * and follows the chains in memory. tree_members caches on top of both: contains() forgets old
 * answers, screens the sender by user and then walks up from a pid it has not met. Processes can
 * vanish between two reads; a failed read yields parent 0, which ends the chain.
 */
#include "process_tree.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

namespace revozavoz::cli {

namespace {

// Deeper chains than this are taken as a loop in a racing /proc.
constexpr int deepest_chain = 4096;

struct stat_line {
    char state = '?';
    pid_t parent = 0;
};

stat_line read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return {};
    std::array<char, 512> line{};
    const std::size_t length = std::fread(line.data(), 1, line.size() - 1, file);
    std::fclose(file);
    // The command name may hold anything, ')' included; "S 1234 ..." (the
    // state, then the parent) follows the last ')'.
    const std::string_view text(line.data(), length);
    // In "42 (a)b) S 7 " the last ')' is at 7, so the state is at 9 and the parent starts at 11;
    // the first ')' would give wrong fields.
    const auto close_paren = text.rfind(')');
    constexpr std::size_t state_at = 2, parent_at = 4;
    if (close_paren == std::string_view::npos || close_paren + parent_at >= text.size()) return {};
    stat_line result;
    result.state = text[close_paren + state_at];
    const std::string_view rest = text.substr(close_paren + parent_at);
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), result.parent);
    if (error != std::errc() || stop == rest.data()) return {};
    return result;
}

// The real, effective, saved and file-system user IDs of pid, from the Uid:
// line of its status.
void add_users_of(pid_t pid, std::unordered_set<uid_t> &users) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return;
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
        const std::string_view text(line.data());
        constexpr std::string_view key = "Uid:";
        if (!text.starts_with(key)) continue;
        const char *at = text.data() + key.size();
        const char *end = text.data() + text.size();
        // "\t1000\t1000\t0\t1000\n" adds 1000 and 0; the newline is no number and ends the loop.
        for (;;) {
            while (at < end && (*at == '\t' || *at == ' ')) ++at;
            uid_t uid = 0;
            const auto [stop, error] = std::from_chars(at, end, uid);
            if (error != std::errc()) break;
            users.insert(uid);
            at = stop;
        }
        break;
    }
    std::fclose(file);
}

}  // namespace

pid_t parent_of(pid_t pid) { return read_stat(pid).parent; }

// A process is not its own descendant, as the comparison starts with its parent. Parent 0, for a
// process that is gone, ends the loop with false.
bool descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; pid > 1 && depth < deepest_chain; ++depth) {
        const pid_t parent = parent_of(pid);
        if (parent == ancestor) return true;
        pid = parent;
    }
    return false;
}

std::vector<pid_t> descendants_of(pid_t ancestor) {
    // One read of each process's stat, then the chains in memory.
    std::unordered_map<pid_t, stat_line> processes;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return {};
    while (const dirent *entry = readdir(proc)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number, which leaves out entries such as "self" and "meminfo".
        if (error != std::errc() || stop != name.data() + name.size() || pid <= 1) continue;
        if (const stat_line line = read_stat(pid); line.parent != 0) processes.emplace(pid, line);
    }
    closedir(proc);
    std::vector<pid_t> found;
    for (const auto &[pid, line] : processes) {
        // A zombie is gone, unless it is ancestor's own to reap.
        if (line.state == 'Z' && line.parent != ancestor) continue;
        pid_t parent = line.parent;
        // A parent missing from the snapshot, for instance because it ended during the scan,
        // becomes 0, and the process is left out.
        for (int depth = 0; parent > 1 && parent != ancestor && depth < deepest_chain; ++depth) {
            const auto up = processes.find(parent);
            parent = up == processes.end() ? 0 : up->second.parent;
        }
        if (parent == ancestor) found.push_back(pid);
    }
    return found;
}

bool tree_members::user_in_tree(uid_t uid) {
    // The bridge's own user needs no scan of /proc.
    if (uid == getuid() || uid == geteuid()) return true;
    if (!users_known_) {
        // One scan collects the users of the whole tree; users_known_ keeps it from being repeated
        // until forget(), even when it found none.
        for (const pid_t pid : descendants_of(root_)) add_users_of(pid, users_);
        users_known_ = true;
    }
    return users_.contains(uid);
}

bool tree_members::contains(const ucred &sender, std::int64_t now_ms) {
    // Pids are reused and processes change user, so answers are good for freshness_ms at most.
    // forget() resets learnt_at_, hence the new time is set after it.
    if (now_ms - learnt_at_ >= freshness_ms) {
        forget();
        learnt_at_ = now_ms;
    }
    // The user is checked before the chain of parents: once the users are known, a sender with a
    // foreign uid costs a set lookup and no walk through /proc.
    if (sender.pid <= 1 || !user_in_tree(sender.uid)) return false;
    if (members_.contains(sender.pid)) return true;
    if (strangers_.contains(sender.pid)) return false;
    // Both answers are stored, so a stranger that keeps sending is walked once per period too.
    const bool member = descends_from(sender.pid, root_);
    (member ? members_ : strangers_).insert(sender.pid);
    return member;
}

void tree_members::forget() {
    users_known_ = false;
    users_.clear();
    // Half the minimum is far enough back to count as stale, yet now_ms - learnt_at_ does not
    // overflow for a clock at or above 0, as it would with the minimum itself.
    learnt_at_ = std::numeric_limits<std::int64_t>::min() / 2;
    members_.clear();
    strangers_.clear();
}

}  // namespace revozavoz::cli
