/*
 * Finds processes by reading /proc afresh on each call. To translate a pid, host_pid_in_tree
 * matches candidates by their NSpid line, then climbs PPid lines until it meets the ancestor. A
 * process that exits midway yields an empty list and is passed over.
 */
#include "tree_pids.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace revozavoz::test {

std::vector<pid_t> status_numbers(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::vector<pid_t> numbers;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream fields(line.substr(key.size()));
        for (pid_t n = 0; fields >> n;) numbers.push_back(n);
    }
    return numbers;
}

pid_t first_child(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

pid_t host_pid_in_tree(pid_t ancestor, pid_t inside) {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        const std::vector<pid_t> nspid = status_numbers(pid, "NSpid:");
        // NSpid runs from the outer namespace to the innermost: "4100 7" is pid 7 inside. A single
        // number means no nested namespace.
        if (nspid.size() < 2 || nspid.back() != inside) continue;
        for (pid_t up = pid; up > 1;) {
            const std::vector<pid_t> parent = status_numbers(up, "PPid:");
            if (parent.empty()) break;
            up = parent.front();
            if (up == ancestor) return pid;
        }
    }
    return 0;
}

}  // namespace revozavoz::test
