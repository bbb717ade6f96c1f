/*
 * Answers whether a sender's process descends from root_. The user check comes first, against
 * users gathered by one scan of the tree; a pid that passes is looked up in the two sets of
 * earlier answers, and its chain of parents is climbed when neither holds it. All three sets share
 * one lifetime, ended by forget().
 */
#include "tree_members.hpp"

#include "common/process_tree.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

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
        // Ends at the newline, where from_chars finds no digit: "Uid:\t1000\t1000\t0\t1000" adds
        // 1000 and 0.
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

bool tree_members::user_in_tree(uid_t uid) {
    if (uid == getuid() || uid == geteuid()) return true;
    if (!users_known_) {
        // A child that has exited but is not yet reaped still has a status file, so its user
        // counts.
        for (const auto &process : tools::descendants_of(root_, tools::own_zombies::included))
            add_users_of(process.pid, users_);
        users_known_ = true;
    }
    return users_.contains(uid);
}

bool tree_members::contains(const ucred &sender, std::int64_t now_ms) {
    if (now_ms - learnt_at_ >= freshness_ms) {
        forget();
        // Must follow forget(), which sets learnt_at_ far back.
        learnt_at_ = now_ms;
    }
    if (sender.pid <= 1 || !user_in_tree(sender.uid)) return false;
    if (members_.contains(sender.pid)) return true;
    if (strangers_.contains(sender.pid)) return false;
    const bool member = tools::descends_from(sender.pid, root_);
    (member ? members_ : strangers_).insert(sender.pid);
    return member;
}

void tree_members::forget() {
    users_known_ = false;
    users_.clear();
    // Half the minimum leaves room for now_ms - learnt_at_ without overflow, and makes the next
    // contains() start afresh.
    learnt_at_ = std::numeric_limits<std::int64_t>::min() / 2;
    members_.clear();
    strangers_.clear();
}

}  // namespace revozavoz::cli
