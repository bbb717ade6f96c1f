/*
 * Starts a sibling process that waits on a pipe until its write end is gone, then kills what is
 * left in the plan's cgroups and removes their directories. start_watcher makes the pipe, clones,
 * and hands the write end to its caller; the child runs watch, which leaves through _exit and so
 * does not return into the copied program. The killing goes from cgroup.kill to the freezer, where
 * the plan names them, and ends with repeated SIGKILL passes.
 */
#include "tree_watcher.hpp"

#include "kernel_files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// Until it lists none: a forking tree refills it.
void kill_listed(const char *procs) {
    for (int round = 0; round < 1000 && kill_listed_once(procs); ++round) pause_briefly();
}

[[noreturn]] void watch(const watcher_plan &plan, int read_end) {
    setsid();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
        signal(sig, SIG_IGN);
    if (dup2(read_end, 0) < 0) _exit(1);
    // The clone copied the pipe's write end too; while the watcher held it, the read below would
    // not reach end of file.
    for (int fd = 1; fd < 1024; ++fd) close(fd);
    char byte;
    while (read(0, &byte, 1) != 0 && errno == EINTR) {
    }
    if (!plan.tree_kill.empty()) write_text(plan.tree_kill.c_str(), "1");
    const char *state = plan.freezer_state.c_str();
    if (*state != '\0') {
        write_text(state, "FROZEN");
        for (int round = 0; round < 1000; ++round) {
            const int fd = open(state, O_RDONLY | O_CLOEXEC);
            char text[16] = {};
            const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
            if (fd >= 0) close(fd);
            if (got <= 0 || std::strncmp(text, "FROZEN", 6) == 0) break;
            pause_briefly();
        }
    }
    // Frozen, the tree cannot fork, and dies once thawed.
    if (*state != '\0') {
        for (const std::string &procs : plan.procs) kill_listed_once(procs.c_str());
        write_text(state, "THAWED");
    }
    for (const std::string &procs : plan.procs) kill_listed(procs.c_str());
    // A process still exiting keeps its cgroup busy for a moment.
    for (std::size_t i = 0; i < plan.made.size(); ++i) {
        // made[i] is paired with procs[i], so both lists must keep the same order. An rmdir that
        // fails with anything but EBUSY ends the tries at once.
        for (int round = 0; round < 6000 && rmdir(plan.made[i].c_str()) != 0 && errno == EBUSY; ++round) {
            kill_listed(plan.procs[i].c_str());
            pause_briefly();
        }
    }
    _exit(0);
}

}  // namespace

bool kill_listed_once(const char *procs) {
    const int fd = open(procs, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool any = false;
    char text[4096];
    long pid = 0;
    for (ssize_t got; (got = read(fd, text, sizeof text)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
                continue;
            }
            // pid outlives one read, so a number cut at the buffer's end still parses: 12 and then
            // 34 gives 1234. A 0 is skipped, as kill would take it for the caller's own process
            // group.
            if (pid > 0) any = kill(static_cast<pid_t>(pid), SIGKILL) == 0 || any;
            pid = 0;
        }
    }
    close(fd);
    return any;
}

int start_watcher(const watcher_plan &plan) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(failure("pipe2"));
    // A sibling, not a child: it must outlive us, and our own reaping must
    // never wait for it.
    const long watcher = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (watcher == 0) watch(plan, ends[0]);
    const int clone_error = errno;
    close(ends[0]);
    if (watcher < 0) {
        close(ends[1]);
        errno = clone_error;
        throw std::runtime_error(failure("starting the cgroup's watcher"));
    }
    return ends[1];
}

}  // namespace revozavoz::emulator
