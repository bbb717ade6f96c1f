/*
 * Finds, signals and reaps processes through /proc and the wait calls. stat_of reads one process;
 * descends_from climbs from it parent by parent, while descendants_of scans /proc once and walks
 * down in memory. Processes may start or end meanwhile, so one that cannot be read is skipped or
 * ends the climb.
 */
#include "process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace revozavoz::tools {

namespace {

// Deeper chains than this are taken as a loop in a racing /proc.
constexpr int deepest_chain = 4096;

// A scan holds two at a time: /proc itself and one stat file. Only a tool
// that asked for the reserve keeps one.
std::array<int, 2> reserve{-1, -1};
// Set by reserve_descriptors() and never cleared, so each later scan takes the reserve again after
// giving it up.
bool reserve_wanted = false;

struct stat_line {
    pid_t parent;
    std::string name;
    char state;
};

// The parent, name and state of pid from /proc/PID/stat; the name may hold
// spaces and parentheses, so read from the last ')'.
std::optional<stat_line> stat_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char line[1024];
    const ssize_t length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0) return std::nullopt;
    const std::string_view text(line, static_cast<std::size_t>(length));
    const auto open_paren = text.find('(');
    // In "42 (a) b) S 7 1" the last ')' gives the name "a) b", the state S two bytes on and the
    // parent 7 four bytes on.
    const auto close_paren = text.rfind(')');
    if (open_paren == std::string_view::npos || close_paren == std::string_view::npos || close_paren + 4 >= text.size())
        return std::nullopt;
    // ") S PPID": the state is one letter.
    pid_t parent = 0;
    const char *first = text.data() + close_paren + 4;
    if (std::from_chars(first, text.data() + text.size(), parent).ec != std::errc{}) return std::nullopt;
    return stat_line{parent, std::string(text.substr(open_paren + 1, close_paren - open_paren - 1)),
                     text[close_paren + 2]};
}

void release_reserve() {
    for (int &fd : reserve) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace

pid_t parent_of(pid_t pid) {
    const auto stat = stat_of(pid);
    return stat ? stat->parent : 0;
}

// The first comparison is with the parent, so a process does not count as its own descendant. One
// that has gone has parent 0, which ends the climb.
bool descends_from(pid_t pid, pid_t ancestor) {
    for (int depth = 0; pid > 1 && depth < deepest_chain; ++depth) {
        const pid_t parent = parent_of(pid);
        if (parent == ancestor) return true;
        pid = parent;
    }
    return false;
}

std::vector<process> descendants_of(pid_t ancestor, own_zombies zombies) {
    // One read of each process's stat, then the tree in memory.
    std::multimap<pid_t, process> children_of;
    // Must come before opendir() and stat_of(), which need the two slots: at the descriptor limit
    // opendir() would fail and the list be empty.
    release_reserve();
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            pid_t pid = 0;
            const char *name = entry->d_name;
            const char *end = name + std::strlen(name);
            const auto parsed = std::from_chars(name, end, pid);
            if (parsed.ec != std::errc{} || parsed.ptr != end || pid <= 1) continue;
            auto stat = stat_of(pid);
            const bool zombie = stat && stat->state == 'Z';
            // With own_zombies::included, ancestor's own exited child is kept but a zombie further
            // down is not.
            if (!stat || (zombie && (zombies == own_zombies::left_out || stat->parent != ancestor))) continue;
            children_of.emplace(stat->parent, process{pid, std::move(stat->name), stat->state});
        }
        closedir(proc);
    }
    if (reserve_wanted) reserve_descriptors();
    std::vector<process> found;
    std::vector<pid_t> parents{ancestor};
    // A racing /proc may show a loop; no process is found twice.
    while (!parents.empty() && found.size() < children_of.size()) {
        // A process joins parents only once it is in found, which keeps every parent ahead of its
        // children.
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children_of.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

std::vector<process> signal_descendants(int sig, pid_t spared) {
    std::vector<process> signalled;
    // The list is complete before the first signal goes out; a process that has ended since makes
    // kill() fail and is not returned.
    for (process &p : descendants_of(getpid()))
        if (p.pid != spared && kill(p.pid, sig) == 0) signalled.push_back(std::move(p));
    return signalled;
}

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::optional<unsigned long> raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const unsigned long original = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return original;
}

void reserve_descriptors() {
    reserve_wanted = true;
    // Fills empty slots only, so a repeated call opens nothing more than is missing.
    for (int &fd : reserve)
        if (fd < 0) fd = open("/", O_PATH | O_CLOEXEC);
}

std::optional<reaped> reap_one() {
    int status = 0;
    // Gives 0 when children remain but none has exited, and -1 when none is left; has_children()
    // tells the two apart.
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return std::nullopt;
    return reaped{pid, status};
}

bool has_children() {
    siginfo_t info{};
    // WNOWAIT leaves an exited child for reap_one(). With WNOHANG the call also succeeds while all
    // still run, so only ECHILD means no children.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

int shell_status(int wait_status) {
    // Signal 9 gives 137; exit code 3 gives 3.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

}  // namespace revozavoz::tools
