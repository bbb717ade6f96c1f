#include "notify_bridge.hpp"

#include "exit_status.hpp"
#include "failure_report.hpp"
#include "names.hpp"
#include "notify_message.hpp"
#include "notify_socket.hpp"
#include "process_tree.hpp"
#include "revozavoz.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

constexpr std::string_view context = "run";
constexpr std::size_t largest_notification = 4096;
constexpr std::size_t most_passed_descriptors = 253;  // the kernel's SCM_MAX_FD
constexpr std::int64_t microseconds_per_second = 1'000'000;
constexpr std::int64_t milliseconds_per_second = 1'000;
constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;
// How often the rest of the tree is looked at while it is being stopped, and
// how often a main process that is no child of ours is, without a pidfd.
constexpr std::int64_t look_again_ms = 50;
constexpr std::int64_t look_at_main_ms = 1'000;
// A signal sent to every process of the service reaches the sentinel as
// well, within this; only one that does not is passed on, once it has passed.
constexpr std::int64_t whole_service_grace_ms = 200;
// After SIGKILL nothing can hold out for long; this only bounds the wait for
// a process stuck in the kernel.
constexpr std::int64_t kill_wait_ms = 5'000;

// The signals the bridge takes through its signalfd rather than die of: those
// it passes on, SIGCHLD, and every other one whose default action ends a process.
sigset_t taken_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : forwarded_signals) sigaddset(&set, s);
    for (const int s : {SIGCHLD, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ, SIGSTKFLT})
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

bool is_forwarded(int signal_number) {
    return std::find(std::begin(forwarded_signals), std::end(forwarded_signals), signal_number) !=
           std::end(forwarded_signals);
}

// Deaths a service manager counts as a clean stop rather than a failure.
bool is_clean_signal(int signal_number) {
    return signal_number == SIGHUP || signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGPIPE;
}

std::int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * milliseconds_per_second + now.tv_nsec / nanoseconds_per_millisecond;
}

// A poll(2) timeout for the time left until deadline, at most every.
int wait_for(std::int64_t deadline, std::int64_t every) {
    const std::int64_t left = std::clamp<std::int64_t>(deadline - now_ms(), 0, every);
    return static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
}

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// What the registration is while the program runs.
enum class watch_state {
    on,        // registered: heartbeats are triggers
    off,       // released after WATCHDOG_USEC=0, until a WATCHDOG_USEC=N
    stopping,  // released after STOPPING=1
    failed,    // closed without release: WATCHDOG=trigger or a crash
};

std::string_view why_not_on(watch_state state) {
    switch (state) {
    case watch_state::off: return "after WATCHDOG_USEC=0";
    case watch_state::stopping: return "after STOPPING=1";
    default: return "after the watchdog failed";
    }
}

class bridge {
public:
    bridge(const bridge_options &options, std::int32_t handle, const struct sigaction &old_pipe,
           const sigset_t &old_mask)
        : options_(options),
          program_name_(options.program.front()),
          handle_(handle),
          old_mask_(old_mask),
          old_pipe_(old_pipe) {}
    bridge(const bridge &) = delete;
    bridge &operator=(const bridge &) = delete;
    ~bridge() {
        if (signals_ >= 0) close(signals_);
        if (main_pidfd_ >= 0) close(main_pidfd_);
        stop_sentinel();
    }

    int run();

private:
    bool set_up(std::string &problem);
    bool start_program(std::string &problem, int &status);
    void serve(int timeout_ms);
    void take_notifications();
    bool sender_counts(pid_t pid) const;
    void obey(const notify_action &action);
    void heartbeat();
    void fail_now();
    void release(watch_state next);
    void set_timeout(std::int64_t seconds);
    void follow(pid_t pid);
    void start_sentinel();
    void stop_sentinel();
    void take_signals();
    void take_sentinel_reports();
    void pass_on(int signal_number);
    void pass_on_due_signals();
    void reap();
    void child_ended(pid_t pid, int wait_status);
    void look_at_main();
    void main_ended(int exit_status, bool clean);
    void stop_the_rest();
    bool wait_for_the_rest(std::int64_t deadline);
    void end_registration();
    void log(const std::string &text) const { report(context, options_.name + ": " + text); }
    void verbose(const std::string &text) const {
        if (options_.verbose) log(text);
    }

    const bridge_options &options_;
    const std::string program_name_;
    std::int32_t handle_;
    watch_state state_ = watch_state::on;
    private_socket socket_;
    manager_socket manager_;
    bool manager_failed_ = false;
    int signals_ = -1;
    const sigset_t old_mask_;
    const struct sigaction old_pipe_;
    const pid_t self_ = getpid();
    pid_t program_ = -1;
    bool program_alive_ = false;
    pid_t main_ = -1;
    int main_pidfd_ = -1;
    pid_t sentinel_ = -1;
    int sentinel_reports_ = -1;
    // By signal number: when a signal the bridge took is to be passed on
    // (0: none is waiting), and when the sentinel last took one.
    std::array<std::int64_t, NSIG> pass_on_at_{};
    std::array<std::int64_t, NSIG> sentinel_took_at_{};
    bool ended_ = false;
    int exit_status_ = exit_failed;
};

bool bridge::set_up(std::string &problem) {
    const sigset_t taken = taken_signals();
    if (!manager_.open_from_environment(problem) || !socket_.open(problem)) return false;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || (signals_ = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK)) < 0) {
        problem = "cannot set up: " + errno_text(errno);
        return false;
    }
    return true;
}

bool bridge::start_program(std::string &problem, int &status) {
    std::array<int, 2> exec_error{};
    if (pipe2(exec_error.data(), O_CLOEXEC) != 0) {
        problem = "cannot start the program: " + errno_text(errno);
        return false;
    }
    program_ = fork();
    if (program_ < 0) {
        problem = "cannot start the program: " + errno_text(errno);
        close(exec_error[0]);
        close(exec_error[1]);
        return false;
    }
    if (program_ == 0) {
        sigaction(SIGPIPE, &old_pipe_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        // A group of its own: a signal to the bridge's group reaches the
        // program once, passed on, rather than twice.
        setpgid(0, 0);
        // The bridge has one thread, so the environment may be changed here.
        // NOLINTBEGIN(concurrency-mt-unsafe)
        setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1);
        if (options_.timeout_seconds) {
            // What sd_watchdog_enabled() looks for before a daemon sends WATCHDOG=1.
            const std::int64_t usec = std::int64_t{*options_.timeout_seconds} * microseconds_per_second;
            setenv("WATCHDOG_USEC", std::to_string(usec).c_str(), 1);
            setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        } else {
            unsetenv("WATCHDOG_USEC");
            unsetenv("WATCHDOG_PID");
        }
        // NOLINTEND(concurrency-mt-unsafe)
        std::vector<char *> argv(options_.program.size() + 1, nullptr);
        std::transform(options_.program.begin(), options_.program.end(), argv.begin(),
                       [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
        execvp(argv[0], argv.data());
        const int error_number = errno;
        [[maybe_unused]] const auto written = write(exec_error[1], &error_number, sizeof error_number);
        _exit(exit_not_found);
    }
    setpgid(program_, program_);  // either side may come first
    close(exec_error[1]);
    int error_number = 0;
    ssize_t got;
    do {
        got = read(exec_error[0], &error_number, sizeof error_number);
    } while (got < 0 && errno == EINTR);
    close(exec_error[0]);
    if (got == sizeof error_number) {
        waitpid(program_, nullptr, 0);
        problem = "cannot run " + program_name_ + ": " + errno_text(error_number);
        status = error_number == ENOENT ? exit_not_found : exit_cannot_execute;
        return false;
    }
    program_alive_ = true;
    main_ = program_;
    main_pidfd_ = open_pidfd(main_);
    return true;
}

bool bridge::sender_counts(pid_t pid) const {
    if (pid <= 0) return false;
    switch (options_.access) {
    case notify_access::main: return pid == main_;
    case notify_access::exec: return pid == main_ || (program_alive_ && pid == program_);
    case notify_access::all: return pid == main_ || descends_from(pid, self_);
    }
    return false;
}

void bridge::take_notifications() {
    for (;;) {
        std::array<char, largest_notification> data{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * most_passed_descriptors)>
            control{};
        iovec vector{data.data(), data.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t length = recvmsg(socket_.fd(), &message, MSG_CMSG_CLOEXEC | MSG_TRUNC);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) return;  // EAGAIN: all taken

        pid_t sender = 0;
        std::vector<int> passed;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) continue;
            if (header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                sender = credentials.pid;
            }
            if (header->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof fd, sizeof fd);
                    passed.push_back(fd);
                }
            }
        }
        const bool whole = static_cast<std::size_t>(length) <= data.size();
        const std::string_view text(data.data(), whole ? static_cast<std::size_t>(length) : 0);
        // Decided while the sender still waits for its descriptors to close
        // (as a barrier does): closing them first may let it exit and vanish.
        const bool counts = sender_counts(sender);
        // Descriptors for a store we do not keep, or a barrier: close them.
        for (const int fd : passed) close(fd);
        if (whole && is_barrier_only(text)) continue;
        if (!counts) {
            log("ignored a notification from process " + std::to_string(sender) + ", which is not " +
                (options_.access == notify_access::all    ? program_name_ + " or its descendant"
                 : options_.access == notify_access::exec ? "the main process or " + program_name_
                                                          : "the main process"));
            continue;
        }
        if (!whole) {
            log("ignored a notification of " + std::to_string(length) + " bytes, more than " +
                std::to_string(data.size()));
            continue;
        }
        if (manager_.present()) {
            const std::string upward = assignments_for_manager(text);
            if (!upward.empty() && !manager_.send(upward) && !manager_failed_) {
                manager_failed_ = true;
                log("cannot pass notifications on to NOTIFY_SOCKET: " + errno_text(errno));
            }
        }
        for (const auto &action : parse_notification(text)) obey(action);
    }
}

void bridge::obey(const notify_action &action) {
    using kind = notify_action::kind;
    switch (action.what) {
    case kind::trigger: heartbeat(); break;
    case kind::fail_now: fail_now(); break;
    case kind::set_timeout: set_timeout(action.number); break;
    case kind::watchdog_off:
        if (state_ == watch_state::on) {
            log("WATCHDOG_USEC=0: watchdog off, registration released until a WATCHDOG_USEC=N");
            release(watch_state::off);
        }
        break;
    case kind::stopping:
        if (state_ == watch_state::on) {
            log("STOPPING=1: released; an orderly stop has begun");
            release(watch_state::stopping);
        } else if (state_ == watch_state::off) {
            state_ = watch_state::stopping;  // released already
        }
        break;
    case kind::main_pid: follow(static_cast<pid_t>(action.number)); break;
    case kind::extend_timeout:
        verbose("EXTEND_TIMEOUT_USEC=" + std::to_string(action.number) +
                ": noted; the watchdog's timeout is unchanged");
        break;
    case kind::ready: verbose("ready"); break;
    case kind::reloading: verbose("reloading"); break;
    case kind::status: verbose("status: " + action.text); break;
    case kind::refused: log("ignored " + action.text); break;
    }
}

void bridge::heartbeat() {
    if (state_ != watch_state::on) {
        log("ignored WATCHDOG=1 " + std::string(why_not_on(state_)));
        return;
    }
    const std::int32_t result = watchdog_trigger(handle_);
    if (result != WATCHDOG_OK) report_failure("run: trigger", result, errno);
}

void bridge::fail_now() {
    if (state_ == watch_state::failed) return;
    if (state_ == watch_state::on) close(watchdog_get_fd(handle_));
    state_ = watch_state::failed;
    log("WATCHDOG=trigger: the watchdog fails now; closed without release, sending " +
        signal_name(options_.watchdog_signal) + " to process " + std::to_string(main_));
    if (ended_) return;
    if (main_pidfd_ < 0 || syscall(SYS_pidfd_send_signal, main_pidfd_, options_.watchdog_signal, nullptr, 0) != 0)
        kill(main_, options_.watchdog_signal);
}

void bridge::release(watch_state next) {
    const std::int32_t result = watchdog_release(handle_);
    if (result != WATCHDOG_OK) {
        report_failure("run: release", result, errno);
        close(watchdog_get_fd(handle_));
    }
    state_ = next;
}

void bridge::set_timeout(std::int64_t seconds) {
    const std::string asked = "WATCHDOG_USEC: timeout " + std::to_string(seconds) + " s";
    if (state_ == watch_state::stopping || state_ == watch_state::failed) {
        log("ignored " + asked + " " + std::string(why_not_on(state_)));
        return;
    }
    if (state_ == watch_state::off) {
        const std::int32_t handle = watchdog_register(options_.name.c_str());
        if (handle < 0) {
            report_failure("run: register", handle, errno);
            return;
        }
        handle_ = handle;
        state_ = watch_state::on;
        log("registered again");
    }
    const std::int32_t result = watchdog_settimeout(handle_, static_cast<std::int32_t>(seconds));
    if (result != WATCHDOG_OK)
        report_failure("run: timeout", result, errno);
    else
        log("timeout set to " + std::to_string(seconds) + " s");
}

void bridge::follow(pid_t pid) {
    if (pid == main_) return;
    if (ended_ || pid == sentinel_ || !((program_alive_ && pid == program_) || descends_from(pid, self_))) {
        log("ignored MAINPID=" + std::to_string(pid) + ": not a process of " + program_name_ + "'s tree");
        return;
    }
    const int pidfd = open_pidfd(pid);
    if (pidfd < 0 && errno == ESRCH) {
        log("ignored MAINPID=" + std::to_string(pid) + ": the process has ended");
        return;
    }
    if (main_pidfd_ >= 0) close(main_pidfd_);
    main_pidfd_ = pidfd;
    main_ = pid;
    log("main process is now " + std::to_string(pid));
}

// The sentinel: a process of the bridge's own in the program's process group
// that only reports the forwarded signals it receives. A signal that reaches
// both the bridge and the sentinel was sent to every process of the service
// (a service manager's stop, kill -1), so the program has its own copy, and
// passing ours on would deliver it twice. A signal to the bridge alone or to
// its process group reaches only the bridge, and is passed on.
void bridge::start_sentinel() {
    std::array<int, 2> reports{};
    if (pipe2(reports.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
    sentinel_ = fork();
    if (sentinel_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self_) _exit(0);
        // Nothing of the bridge's may stay open here: least of all the
        // registration, whose close the driver must see.
        const auto writer = static_cast<unsigned>(reports[1]);
        if (syscall(SYS_close_range, 3U, writer - 1, 0U) != 0 || syscall(SYS_close_range, writer + 1, ~0U, 0U) != 0) {
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != reports[1]) close(fd);
        }
        // Out of the bridge's group in any case: a signal to that group must
        // not look like one to every process (the program may have left its
        // group with setsid()).
        if (setpgid(0, program_) != 0) setpgid(0, 0);
        sigset_t forwarded;
        sigemptyset(&forwarded);
        for (const int s : forwarded_signals) sigaddset(&forwarded, s);
        for (;;) {
            const int signal_number = sigwaitinfo(&forwarded, nullptr);
            if (signal_number > 0 && write(reports[1], &signal_number, sizeof signal_number) < 0 && errno != EAGAIN)
                _exit(0);
        }
    }
    close(reports[1]);
    if (sentinel_ < 0) {
        close(reports[0]);
        return;
    }
    setpgid(sentinel_, program_);  // either side may come first
    sentinel_reports_ = reports[0];
}

void bridge::stop_sentinel() {
    if (sentinel_ > 0) {
        kill(sentinel_, SIGKILL);
        waitpid(sentinel_, nullptr, 0);
        sentinel_ = -1;
    }
    if (sentinel_reports_ >= 0) close(sentinel_reports_);
    sentinel_reports_ = -1;
}

void bridge::take_sentinel_reports() {
    int signal_number = 0;
    while (sentinel_reports_ >= 0) {
        const ssize_t got = read(sentinel_reports_, &signal_number, sizeof signal_number);
        if (got == 0) {
            // Someone killed it: signals are passed on at once from now on.
            close(sentinel_reports_);
            sentinel_reports_ = -1;
        }
        if (got != sizeof signal_number) break;
        if (signal_number <= 0 || signal_number >= NSIG) continue;
        if (pass_on_at_[signal_number] != 0) {
            pass_on_at_[signal_number] = 0;
            verbose(signal_name(signal_number) + " reached every process; not passed on again");
        } else {
            sentinel_took_at_[signal_number] = now_ms();
        }
    }
}

void bridge::take_signals() {
    signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == sizeof info) {
        const int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGCHLD) continue;
        if (ended_ || !is_forwarded(signal_number)) {
            log("ignored " + signal_name(signal_number) + " from process " + std::to_string(info.ssi_pid));
            continue;
        }
        const std::int64_t now = now_ms();
        if (sentinel_took_at_[signal_number] != 0 && now - sentinel_took_at_[signal_number] <= whole_service_grace_ms) {
            sentinel_took_at_[signal_number] = 0;
            verbose(signal_name(signal_number) + " reached every process; not passed on again");
        } else if (sentinel_reports_ < 0) {
            pass_on(signal_number);
        } else if (pass_on_at_[signal_number] == 0) {
            pass_on_at_[signal_number] = now + whole_service_grace_ms;
        }
    }
}

void bridge::pass_on(int signal_number) {
    verbose("passing " + signal_name(signal_number) + " to process " + std::to_string(main_));
    if (main_pidfd_ < 0 || syscall(SYS_pidfd_send_signal, main_pidfd_, signal_number, nullptr, 0) != 0)
        kill(main_, signal_number);
}

void bridge::pass_on_due_signals() {
    const std::int64_t now = now_ms();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (pass_on_at_[signal_number] == 0 || pass_on_at_[signal_number] > now) continue;
        pass_on_at_[signal_number] = 0;
        if (!ended_) pass_on(signal_number);
    }
}

void bridge::reap() {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        // Its datagrams are queued by now; take them while it can still be
        // told apart as ours.
        take_notifications();
        int wait_status = 0;
        if (waitpid(info.si_pid, &wait_status, 0) == info.si_pid) child_ended(info.si_pid, wait_status);
    }
}

void bridge::child_ended(pid_t pid, int wait_status) {
    if (pid == sentinel_) sentinel_ = -1;
    if (pid == program_) program_alive_ = false;
    if (pid == main_ && !ended_) {
        if (WIFSIGNALED(wait_status)) {
            const int signal_number = WTERMSIG(wait_status);
            main_ended(exit_signal_base + signal_number, is_clean_signal(signal_number));
            if (!is_clean_signal(signal_number))
                log(program_name_ + " (process " + std::to_string(pid) + ") was killed by " +
                    signal_name(signal_number));
        } else {
            main_ended(WEXITSTATUS(wait_status), true);
        }
    } else if (pid == program_) {
        verbose(program_name_ + " ended; the main process is " + std::to_string(main_));
    }
}

// The main process named by MAINPID may end as another process's child, which
// then reaps it; its status is not ours to know.
void bridge::look_at_main() {
    if (ended_ || main_ == program_) return;
    siginfo_t info{};
    const bool gone = main_pidfd_ >= 0 ? poll(std::array{pollfd{main_pidfd_, POLLIN, 0}}.data(), 1, 0) == 1
                                       : kill(main_, 0) != 0 && errno == ESRCH;
    if (!gone) return;
    if (waitid(P_PID, static_cast<id_t>(main_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return;  // ours: reap()
    log("main process " + std::to_string(main_) + " ended as another's child; its status is unknown, taken as 0");
    main_ended(0, true);
}

void bridge::main_ended(int exit_status, bool clean) {
    ended_ = true;
    exit_status_ = exit_status;
    // The watchdog sees a crash at once, not after the rest has been stopped.
    if (!clean && state_ == watch_state::on) {
        close(watchdog_get_fd(handle_));
        state_ = watch_state::failed;
    }
}

void bridge::serve(int timeout_ms) {
    for (const std::int64_t at : pass_on_at_) {
        if (at == 0) continue;
        const int until = wait_for(at, INT_MAX);
        timeout_ms = timeout_ms < 0 ? until : std::min(timeout_ms, until);
    }
    std::array<pollfd, 4> watched{{{socket_.fd(), POLLIN, 0},
                                   {signals_, POLLIN, 0},
                                   {sentinel_reports_, POLLIN, 0},
                                   {ended_ ? -1 : main_pidfd_, POLLIN, 0}}};
    if (poll(watched.data(), watched.size(), timeout_ms) < 0 && errno != EINTR) return;
    take_notifications();
    take_sentinel_reports();
    take_signals();
    pass_on_due_signals();
    reap();
    look_at_main();
}

// Serves at least once before each look, so that its own zombies are reaped
// however long a look at /proc takes.
bool bridge::wait_for_the_rest(std::int64_t deadline) {
    for (;;) {
        serve(wait_for(deadline, look_again_ms));
        if (descendants_of(self_).empty()) return true;
        if (now_ms() >= deadline) return false;
    }
}

// As a service manager stops what is left of a service once its main
// process has gone: SIGTERM to each process there is now, a grace period in
// which they may still notify, then SIGKILL to all there are then.
void bridge::stop_the_rest() {
    const std::vector<pid_t> rest = descendants_of(self_);
    if (rest.empty()) return;
    log("stopping " + std::to_string(rest.size()) + " remaining process(es) of " + program_name_ +
        " with SIGTERM, SIGKILL after " + std::to_string(options_.stop_timeout_seconds) + " s");
    for (const pid_t pid : rest) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
    if (wait_for_the_rest(now_ms() + options_.stop_timeout_seconds * milliseconds_per_second)) return;
    log("killing " + std::to_string(descendants_of(self_).size()) + " process(es) left after the stop timeout");
    const std::int64_t kill_deadline = now_ms() + kill_wait_ms;
    do {
        for (const pid_t pid : descendants_of(self_)) kill(pid, SIGKILL);
    } while (!wait_for_the_rest(std::min(kill_deadline, now_ms() + look_again_ms)) && now_ms() < kill_deadline);
}

void bridge::end_registration() {
    if (state_ == watch_state::on) release(watch_state::stopping);
}

int bridge::run() {
    std::string problem;
    int status = exit_failed;
    if (!set_up(problem) || !start_program(problem, status)) {
        report(context, problem);
        // Nothing ran under the registration; end it properly.
        release(watch_state::stopping);
        return status;
    }
    start_sentinel();
    while (!ended_) {
        const bool watch_main = main_ != program_ && main_pidfd_ < 0;
        serve(watch_main ? static_cast<int>(look_at_main_ms) : -1);
    }
    stop_sentinel();
    stop_the_rest();
    // The last words of the tree still count.
    take_notifications();
    end_registration();
    return exit_status_;
}

}  // namespace

int run_bridge(const bridge_options &options) {
    // From the start, no signal may end the bridge unreleased: the taken ones
    // wait for its signalfd, and a closed stderr or outer socket is no death.
    struct sigaction ignore = {};
    struct sigaction old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    const sigset_t taken = taken_signals();
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &taken, &old_mask);
    const std::int32_t handle = watchdog_register(options.name.c_str());
    if (handle < 0) {
        report_failure("run", handle, errno);
        return exit_failed;
    }
    if (options.timeout_seconds) {
        const std::int32_t result = watchdog_settimeout(handle, *options.timeout_seconds);
        if (result != WATCHDOG_OK) {
            report_failure("run: timeout", result, errno);
            if (watchdog_release(handle) != WATCHDOG_OK) close(watchdog_get_fd(handle));
            return exit_failed;
        }
    }
    bridge running(options, handle, old_pipe, old_mask);
    return running.run();
}

}  // namespace revozavoz::cli
