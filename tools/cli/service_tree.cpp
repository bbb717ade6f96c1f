/*
 * Starts the program in a child, keeps track of which process counts as the service's main one,
 * and carries signals to the tree. start() makes the program main_; follow() may move that later,
 * and main_pidfd_ moves along so that signals and checks for the end concern the same process.
 * While main_ is the program, look_at_foreign_main() leaves its end to the reaping of children;
 * for another process it finds the end and the status itself.
 */
#include "service_tree.hpp"

#include "exit_status.hpp"
#include "pidfd_exit.hpp"

#include "common/names.hpp"
#include "common/process_tree.hpp"

#include "revozavoz/exec_error.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace revozavoz::cli {

namespace {

// How long a foreign main process's status is waited for once it has ended:
// its parent must reap it first.
constexpr std::int64_t foreign_status_wait_ms = 5'000;

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// In the child, between fork and exec.
[[noreturn]] void run_program(const bridge_options &options, pid_t bridge, const std::string &socket_path,
                              const struct sigaction &old_pipe, const sigset_t &old_mask,
                              const std::vector<char *> &argv, int exec_error) {
    // Should the bridge itself be killed, nothing of the service may run on
    // unwatched.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl() took effect sends no death signal; the child then has
    // another parent and leaves here.
    if (getppid() != bridge) _exit(exit_failed);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // A group of its own: a signal to the bridge's group reaches the program
    // once, passed on, rather than twice.
    setpgid(0, 0);
    // The bridge has one thread, so the environment may be changed here.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    if (options.timeout) {
        // What sd_watchdog_enabled() looks for before a daemon sends WATCHDOG=1.
        const std::int64_t usec = std::int64_t{*options.timeout} * options.unit.microseconds;
        setenv("WATCHDOG_USEC", std::to_string(usec).c_str(), 1);
        setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    } else {
        // Values inherited from the bridge's environment would tell the program of a watchdog
        // timeout that this run does not have.
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    // NOLINTEND(concurrency-mt-unsafe)
    exec_or_report(argv.data(), exec_error, exit_not_found);
}

}  // namespace

service_tree::~service_tree() {
    if (main_pidfd_ >= 0) close(main_pidfd_);
}

bool service_tree::start(const bridge_options &options, const std::string &socket_path,
                         const struct sigaction &old_pipe, const sigset_t &old_mask, std::string &problem,
                         int &status) {
    const std::vector<char *> argv = exec_arguments(options.program);
    std::array<int, 2> exec_error{};
    if (pipe2(exec_error.data(), O_CLOEXEC) != 0) {
        problem = "cannot start the program: " + tools::errno_message(errno);
        return false;
    }
    program_ = fork();
    if (program_ < 0) {
        problem = "cannot start the program: " + tools::errno_message(errno);
        close(exec_error[0]);
        close(exec_error[1]);
        return false;
    }
    if (program_ == 0) run_program(options, bridge_, socket_path, old_pipe, old_mask, argv, exec_error[1]);
    setpgid(program_, program_);  // either side may come first
    // The bridge's own copy of the write end must go before exec_failed(): a successful exec
    // closes the child's copy, and the pipe ends only when no copy is left.
    close(exec_error[1]);
    int error_number = 0;
    const bool failed = exec_failed(exec_error[0], error_number);
    close(exec_error[0]);
    if (failed) {
        waitpid(program_, nullptr, 0);
        problem = "cannot run " + options.program.front() + ": " + tools::errno_message(error_number);
        status = error_number == ENOENT ? exit_not_found : exit_cannot_execute;
        return false;
    }
    program_alive_ = true;
    main_ = program_;
    main_pidfd_ = open_pidfd(main_);
    return true;
}

// Under notify_access::main only main_ passes. Otherwise the program as started passes too, until
// reaped() clears program_alive_, since its pid may then be another's. Other processes need
// notify_access::all and a place in members_.
bool service_tree::may_notify(const ucred &sender, notify_access access, pid_t sentinel, std::int64_t now) {
    if (sender.pid <= 0) return false;
    if (sender.pid == main_ || (program_alive_ && sender.pid == program_)) {
        return access != notify_access::main || sender.pid == main_;
    }
    if (access != notify_access::all || sender.pid == sentinel) return false;
    return members_.contains(sender, now);
}

std::string service_tree::follow(pid_t pid, pid_t sentinel, bool main_ended, const std::string &program_name) {
    if (pid == main_) return {};
    if (main_ended || pid == sentinel || !((program_alive_ && pid == program_) || tools::descends_from(pid, bridge_)))
        return "ignored MAINPID=" + std::to_string(pid) + ": not a process of " + program_name + "'s tree";
    // Opened before the old pidfd is closed, so that a pid that has already ended leaves main_ as
    // it was. After any other error main_ still moves, with main_pidfd_ at -1.
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0 && errno == ESRCH) return "ignored MAINPID=" + std::to_string(pid) + ": the process has ended";
    if (main_pidfd_ >= 0) close(main_pidfd_);
    main_pidfd_ = pidfd;
    main_ = pid;
    foreign_status_until_ = 0;
    return "main process is now " + std::to_string(pid);
}

std::optional<main_end> service_tree::look_at_foreign_main(std::int64_t now) {
    if (main_ == program_) return std::nullopt;
    // A pidfd polls readable once its process has ended; without one, kill() with signal 0 finds
    // the pid gone only after its parent has reaped it.
    const bool gone = main_pidfd_ >= 0 ? poll(std::array{pollfd{main_pidfd_, POLLIN, 0}}.data(), 1, 0) == 1
                                       : kill(main_, 0) != 0 && errno == ESRCH;
    if (!gone) return std::nullopt;
    siginfo_t info{};
    // A child of ours after all: reaped as one.
    if (waitid(P_PID, static_cast<id_t>(main_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return std::nullopt;
    const pidfd_exit status = main_pidfd_ >= 0 ? exit_of(main_pidfd_) : pidfd_exit{pidfd_exit::state::unsupported};
    if (status.what == pidfd_exit::state::known) return main_end{true, status.wait_status, nullptr};
    if (status.what == pidfd_exit::state::not_yet) {
        // The first look sets the limit and later ones keep it: at now = 20000 it becomes 25000,
        // and looks before that return nothing. Meanwhile main_pidfd() gives -1, because the pidfd
        // stays readable and would end every poll at once.
        if (foreign_status_until_ == 0) foreign_status_until_ = now + foreign_status_wait_ms;
        if (now < foreign_status_until_) return std::nullopt;
    }
    return main_end{
        false, 0,
        status.what == pidfd_exit::state::unsupported ? "this kernel cannot tell its status" : "its status never came"};
}

bool service_tree::signal_main(int signal_number) const {
    if (main_pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, main_pidfd_, signal_number, nullptr, 0) == 0) return true;
    return kill(main_, signal_number) == 0;
}

void service_tree::signal_all(int signal_number, bool main_ended, pid_t sentinel) const {
    if (!main_ended) signal_main(signal_number);
    for (const pid_t pid : rest()) {
        // The main process had the signal from signal_main() above and must not get it twice.
        if (pid == sentinel || (pid == main_ && !main_ended)) continue;
        kill(pid, signal_number);
        // A stopped process acts on most signals only once continued; SIGKILL needs no such help.
        if (signal_number != SIGKILL) kill(pid, SIGCONT);
    }
}

std::vector<pid_t> service_tree::rest() const {
    std::vector<pid_t> pids;
    // An ended child of the bridge stays listed until it is reaped, so an empty result also means
    // that none is left to reap.
    for (const auto &process : tools::descendants_of(bridge_, tools::own_zombies::included))
        pids.push_back(process.pid);
    return pids;
}

}  // namespace revozavoz::cli
