/*
 * Finds the processes below this one by reading parents from /proc, signals them and collects
 * those that exited. Each search is a snapshot: a process forked meanwhile can be missed, so
 * killing a whole tree takes repeated passes.
 */
#include "process_tree.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <map>
#include <string>

namespace sim {

namespace {

// The parent of pid from /proc/PID/stat; the command name may hold spaces
// and parentheses, so read from the last ')'.
std::optional<pid_t> parent_of(const std::string &pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    // The process may have gone since it was listed; it is then left out.
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) return std::nullopt;
    // ") S PPID": the state is one letter.
    pid_t parent = 0;
    // In "42 (a) b) S 7", the 7 stands four characters after the last ')'.
    const char *first = line.data() + close + 4;
    if (std::from_chars(first, line.data() + line.size(), parent).ec != std::errc{}) return std::nullopt;
    return parent;
}

}  // namespace

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> descendants() {
    std::multimap<pid_t, pid_t> children_of;
    std::error_code error;
    // If /proc cannot be opened, the loop has no entries and the result is empty.
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        pid_t pid = 0;
        const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Skips entries that are no process, such as "self".
        if (failure != std::errc{} || end != name.data() + name.size()) continue;
        if (const auto parent = parent_of(name)) children_of.emplace(*parent, pid);
    }
    std::vector<pid_t> found;
    // The walk starts from this process, which is not itself in the result.
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [first, last] = children_of.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second);
        }
    }
    return found;
}

std::size_t signal_descendants(int sig) {
    std::size_t signalled = 0;
    for (const pid_t pid : descendants())
        if (kill(pid, sig) == 0) ++signalled;
    return signalled;
}

std::optional<reaped> reap_one() {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    // 0 means that children remain but none has exited, -1 that the call failed, as with no child
    // left.
    if (pid <= 0) return std::nullopt;
    return reaped{pid, status};
}

bool has_children() {
    siginfo_t info{};
    // WNOWAIT leaves an exited child for reap_one, and until reaped it still counts. Only ECHILD
    // means none.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

int shell_status(int wait_status) {
    // SIGKILL, 9, gives 137.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

}  // namespace sim
