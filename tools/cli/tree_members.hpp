// Whether the sender of a notification belongs to the service's tree, decided
// cheaply for the many. The bridge is a child subreaper, so a descendant
// orphaned by a double fork stays below it.
#pragma once

#include <climits>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <unordered_set>

namespace revozavoz::cli {

// A sender whose user owns no process of the tree is refused without a look
// at its parents, and each process's answer is kept. What was learnt holds
// until forget() (a SIGCHLD: processes may have ended and their pids be
// reused) or for a second, as a process may change its user without either.
class tree_members {
public:
    explicit tree_members(pid_t root) : root_(root) {}
    bool contains(const ucred &sender, std::int64_t now_ms);
    void forget();

private:
    static constexpr std::int64_t freshness_ms = 1'000;
    bool user_in_tree(uid_t uid);

    pid_t root_;
    std::unordered_set<uid_t> users_;
    bool users_known_ = false;
    std::int64_t learnt_at_ = INT64_MIN / 2;
    std::unordered_set<pid_t> members_;
    std::unordered_set<pid_t> strangers_;
};

}  // namespace revozavoz::cli
