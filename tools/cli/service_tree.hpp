// The processes of the service the bridge runs: the program as started, its
// main process (the program, or the one MAINPID= named), and every other
// process below the bridge, which is their child subreaper.
#pragma once

#include "notify_bridge.hpp"
#include "tree_members.hpp"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace revozavoz::cli {

// How the main process ended.
struct main_end {
    bool known;               // its status is known: otherwise it is taken as a failure
    int wait_status;          // as waitpid gives it, when known
    const char *unknown_why;  // why it is not known
};

class service_tree {
public:
    service_tree() = default;
    service_tree(const service_tree &) = delete;
    service_tree &operator=(const service_tree &) = delete;
    ~service_tree();

    // Runs the program with NOTIFY_SOCKET=socket_path, and the signal mask
    // and SIGPIPE action the bridge's caller had. False, with why and the
    // exit status to give, when it cannot run.
    bool start(const bridge_options &options, const std::string &socket_path, const struct sigaction &old_pipe,
               const sigset_t &old_mask, std::string &problem, int &status);

    pid_t program() const { return program_; }
    pid_t main() const { return main_; }
    // The main process is no child of the bridge, and no pidfd tells of its end.
    bool main_unwatched() const { return main_ != program_ && main_pidfd_ < 0; }
    // What to poll for the main process's end (-1: nothing).
    int main_pidfd() const { return foreign_status_until_ != 0 ? -1 : main_pidfd_; }
    bool awaiting_foreign_status() const { return foreign_status_until_ != 0; }

    // Whether sender may notify, as --notify-access says; the sentinel never may.
    bool may_notify(const ucred &sender, notify_access access, pid_t sentinel, std::int64_t now);
    // Processes ended, and their pids may be given to others.
    void forget_members() { members_.forget(); }
    // MAINPID=pid: what the log says of it (nothing when pid is the main process).
    std::string follow(pid_t pid, pid_t sentinel, bool main_ended, const std::string &program_name);
    // A child was reaped.
    void reaped(pid_t pid) {
        if (pid == program_) program_alive_ = false;
    }
    // A main process that ended as another process's child, once it has:
    // the kernel keeps its status for the pidfd held on it.
    std::optional<main_end> look_at_foreign_main(std::int64_t now);

    bool signal_main(int signal_number) const;
    // The main process (unless it has ended) and every other process of the
    // tree, the sentinel aside; each one stopped is continued, to take it.
    void signal_all(int signal_number, bool main_ended, pid_t sentinel) const;
    // Every process below the bridge, its own unreaped children among them.
    std::vector<pid_t> rest() const;

private:
    const pid_t bridge_ = getpid();
    tree_members members_{bridge_};
    pid_t program_ = -1;
    bool program_alive_ = false;
    pid_t main_ = -1;
    int main_pidfd_ = -1;
    std::int64_t foreign_status_until_ = 0;
};

}  // namespace revozavoz::cli
