#include "notify_bridge.hpp"

#include "exit_status.hpp"
#include "manager_relay.hpp"
#include "notify_receiver.hpp"
#include "notify_socket.hpp"
#include "registration_state.hpp"
#include "run_clock.hpp"
#include "run_log.hpp"
#include "service_tree.hpp"
#include "signal_relay.hpp"

#include "common/names.hpp"
#include "common/process_tree.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

using tools::signal_name;

// Datagrams taken per wake-up, so that signals and children are looked at
// between batches however fast the socket fills.
constexpr int batch = 64;
// How often the rest of the tree is looked at while it is being stopped, and
// how often a main process that is no child of ours is, without a pidfd.
constexpr std::int64_t look_again_ms = 50;
constexpr std::int64_t look_at_main_ms = 1'000;
// After SIGKILL nothing can hold out for long; this only bounds the wait for
// a process stuck in the kernel.
constexpr std::int64_t kill_wait_ms = 5'000;
// How long the last log lines may wait for a slow reader at the end.
constexpr int final_log_wait_ms = 1'000;

// The signals that begin a stop when passed on.
bool begins_stop(int signal_number) { return signal_number == SIGTERM || signal_number == SIGINT; }

// The limit of the start-up's announcement, in the driver's unit.
std::int64_t start_timeout_units(const bridge_options &options) {
    return options.start_timeout ? *options.start_timeout
                                 : default_start_timeout_seconds * (1'000'000 / options.unit.microseconds);
}

registration_settings registration_of(const bridge_options &options) {
    return {options.name, options.timeout, options.unit};
}

class bridge {
public:
    bridge(const bridge_options &options, std::int32_t handle, const struct sigaction &old_pipe,
           const sigset_t &old_mask)
        : options_(options),
          program_name_(options.program.front()),
          log_(options.name, options.verbose),
          registration_(
              registration_of(options), port_, log_, handle,
              after_ms(start_timeout_units(options) * options.unit.microseconds / microseconds_per_millisecond)),
          refusals_(log_,
                    options.access == notify_access::all    ? program_name_ + " or its descendant"
                    : options.access == notify_access::exec ? "the main process or " + program_name_
                                                            : "the main process",
                    program_name_),
          old_mask_(old_mask),
          old_pipe_(old_pipe) {}
    bridge(const bridge &) = delete;
    bridge &operator=(const bridge &) = delete;

    int run();

private:
    bool set_up(std::string &problem);
    void serve(int timeout_ms);
    void take_notifications(int most);
    bool sender_counts(const ucred &sender);
    void obey(const notify_action &action);
    void fail_now();
    void extend(std::int64_t usec);
    void follow(pid_t pid);
    void take_signals();
    void pass_on(int signal_number);
    void stop_began(int signal_number);
    void signal_tree(int signal_number);
    void kill_when_due();
    void reap();
    void child_ended(pid_t pid, int wait_status);
    void look_at_main();
    void main_ended(int wait_status, bool known);
    void stop_the_rest();
    bool wait_for_the_rest();
    void log(const std::string &text) { log_.line(text); }
    void verbose(const std::string &text) { log_.verbose(text); }

    const bridge_options &options_;
    const std::string program_name_;
    run_log log_;
    library_port port_;
    registration_state registration_;
    private_socket socket_;
    notify_receiver receiver_;
    refused_senders refusals_;
    manager_relay manager_{log_};
    const sigset_t old_mask_;
    const struct sigaction old_pipe_;
    service_tree service_;
    signal_relay relay_;
    // The signal whose passing on began the stop (0: none), and when what is
    // still running gets SIGKILL (0: not yet due).
    int stop_signal_ = 0;
    std::int64_t kill_at_ = 0;
    bool killed_ = false;
    bool triggered_ = false;  // WATCHDOG=trigger came
    bool ended_ = false;
    int exit_status_ = exit_failed;
};

bool bridge::set_up(std::string &problem) {
    if (!manager_.open_from_environment(problem) || !socket_.open(problem)) return false;
    if (!tools::become_subreaper()) {
        problem = "cannot set up: " + tools::errno_message(errno);
        return false;
    }
    return relay_.open(problem);
}

bool bridge::sender_counts(const ucred &sender) {
    return service_.may_notify(sender, options_.access, relay_.sentinel(), now_ms());
}

void bridge::take_notifications(int most) {
    for (int taken = 0; taken < most; ++taken) {
        const std::optional<datagram> got = receiver_.receive(socket_.fd());
        if (!got) return;
        const std::optional<std::string_view> &text = got->text;
        const bool counts = sender_counts(got->sender);
        receiver_.close_passed();
        if (!counts) {
            if (!text || !is_barrier_only(*text)) refusals_.refused(got->sender, now_ms());
            continue;
        }
        if (!got->whole) {
            log("ignored a notification of " + std::to_string(got->length) + " bytes, more than " +
                std::to_string(notify_receiver::largest_notification));
            continue;
        }
        if (!text) {
            log("ignored a notification with a NUL byte inside: " + std::string(got->kept.substr(0, 80)));
            continue;
        }
        if (is_barrier_only(*text)) continue;
        manager_.tell(assignments_for_manager(*text), now_ms());
        for (const auto &action : parse_notification(*text, options_.unit)) obey(action);
    }
}

void bridge::obey(const notify_action &action) {
    if (registration_.obey(action, now_ms())) return;
    using kind = notify_action::kind;
    switch (action.what) {
    case kind::fail_now: fail_now(); break;
    case kind::stopping:
        log("STOPPING=1: an orderly stop has begun");
        registration_.begin_stop("STOPPING=1");
        break;
    case kind::main_pid: follow(static_cast<pid_t>(action.number)); break;
    case kind::extend_timeout: extend(action.number); break;
    case kind::trigger:
    case kind::set_timeout:
    case kind::watchdog_off:
    case kind::ready: break;  // the registration's
    case kind::reloading: verbose("reloading"); break;
    case kind::status: verbose("status: " + action.text); break;
    case kind::error_number: verbose("ERRNO=" + std::to_string(action.number)); break;
    case kind::refused: log("ignored " + action.text); break;
    }
}

void bridge::fail_now() {
    if (triggered_) return;
    triggered_ = true;
    const bool was_watching = registration_.fail_now();
    log(std::string("WATCHDOG=trigger: ") +
        (was_watching ? "the watchdog fails now; closed without release" : "a failure") + ", sending " +
        signal_name(options_.watchdog_signal) + " to every process of " + program_name_ + ", SIGKILL after " +
        std::to_string(options_.stop_timeout_seconds) + " s");
    if (ended_) return;
    signal_tree(options_.watchdog_signal);
    if (kill_at_ == 0) kill_at_ = after_ms(options_.stop_timeout_seconds * milliseconds_per_second);
}

// As a service manager does during a stop: the deadline for SIGKILL moves
// out. During the start-up, the registration tells the driver instead.
void bridge::extend(std::int64_t usec) {
    if (kill_at_ != 0) {
        kill_at_ = std::max(kill_at_, after_ms(usec / microseconds_per_millisecond));
        verbose("EXTEND_TIMEOUT_USEC=" + std::to_string(usec) + ": the stop may take that long from now");
    } else {
        verbose("EXTEND_TIMEOUT_USEC=" + std::to_string(usec) + ": noted; the watchdog's timeout is unchanged");
    }
}

void bridge::follow(pid_t pid) {
    const std::string said = service_.follow(pid, relay_.sentinel(), ended_, program_name_);
    if (!said.empty()) log(said);
}

void bridge::take_signals() {
    for (const taken_signal &taken : relay_.take(ended_, now_ms())) {
        switch (taken.what) {
        case taken_signal::meaning::pass_on: pass_on(taken.signal_number); break;
        case taken_signal::meaning::reached_all:
            verbose(signal_name(taken.signal_number) + " reached every process; not passed on again");
            stop_began(taken.signal_number);
            break;
        case taken_signal::meaning::ignored:
            log("ignored " + signal_name(taken.signal_number) + " from process " + std::to_string(taken.sender));
            break;
        case taken_signal::meaning::children_ended:
            // Processes may have ended, and their pids be given to others.
            service_.forget_members();
            break;
        }
    }
}

void bridge::pass_on(int signal_number) {
    verbose("passing " + signal_name(signal_number) + " to process " + std::to_string(service_.main()));
    stop_began(signal_number);
    service_.signal_main(signal_number);
}

// SIGTERM or SIGINT that the main process has now, from us or from whoever
// signalled every process: the stop begins, with its timeout.
void bridge::stop_began(int signal_number) {
    if (!begins_stop(signal_number) || ended_ || stop_signal_ != 0) return;
    stop_signal_ = signal_number;
    registration_.begin_stop(signal_name(signal_number));
    if (kill_at_ == 0) kill_at_ = after_ms(options_.stop_timeout_seconds * milliseconds_per_second);
}

void bridge::signal_tree(int signal_number) { service_.signal_all(signal_number, ended_, relay_.sentinel()); }

void bridge::kill_when_due() {
    if (ended_ || kill_at_ == 0 || killed_ || now_ms() < kill_at_) return;
    killed_ = true;
    log("killing every process of " + program_name_ + " with SIGKILL: the stop timeout has passed");
    signal_tree(SIGKILL);
}

void bridge::reap() {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        // Its datagrams are queued by now; take some while it can still be
        // told apart as ours.
        take_notifications(batch);
        int wait_status = 0;
        if (waitpid(info.si_pid, &wait_status, 0) == info.si_pid) child_ended(info.si_pid, wait_status);
        service_.forget_members();
    }
}

void bridge::child_ended(pid_t pid, int wait_status) {
    if (pid == relay_.sentinel()) relay_.sentinel_reaped();
    service_.reaped(pid);
    if (pid == service_.main() && !ended_)
        main_ended(wait_status, true);
    else if (pid == service_.program())
        verbose(program_name_ + " ended; the main process is " + std::to_string(service_.main()));
}

void bridge::look_at_main() {
    if (ended_) return;
    const std::optional<main_end> end = service_.look_at_foreign_main(now_ms());
    if (!end) return;
    if (!end->known)
        log("main process " + std::to_string(service_.main()) + " ended as another's child, and " + end->unknown_why +
            ": taken as a failure");
    main_ended(end->wait_status, end->known);
}

// A clean end is an exit with 0, or death by the signal that began the stop.
// Anything else closes without release, so the watchdog sees it at once, not
// after the rest has been stopped.
void bridge::main_ended(int wait_status, bool known) {
    ended_ = true;
    bool clean = known;
    if (!known) {
        exit_status_ = exit_failed;
    } else if (WIFSIGNALED(wait_status)) {
        const int signal_number = WTERMSIG(wait_status);
        exit_status_ = exit_signal_base + signal_number;
        clean = signal_number == stop_signal_;
        if (!clean)
            log(program_name_ + " (process " + std::to_string(service_.main()) + ") was killed by " +
                signal_name(signal_number));
    } else {
        exit_status_ = WEXITSTATUS(wait_status);
        clean = exit_status_ == 0;
        if (!clean)
            log(program_name_ + " (process " + std::to_string(service_.main()) + ") exited with status " +
                std::to_string(exit_status_));
    }
    if (triggered_ && exit_status_ == 0) exit_status_ = exit_failed;
    if (clean && !triggered_)
        registration_.begin_stop("the end of the main process");
    else
        registration_.close_if_watching();
}

void bridge::serve(int timeout_ms) {
    const auto sooner = [&](std::int64_t at) {
        if (at == 0) return;
        const int until = wait_for(at, INT_MAX);
        timeout_ms = timeout_ms < 0 ? until : std::min(timeout_ms, until);
    };
    sooner(relay_.next_due());
    if (!ended_ && !killed_) sooner(kill_at_);
    sooner(manager_.retry_due());
    sooner(refusals_.report_due());
    if (service_.awaiting_foreign_status() && !ended_) sooner(now_ms() + look_again_ms);
    std::array<pollfd, 5> watched{{{socket_.fd(), POLLIN, 0},
                                   {relay_.signal_fd(), POLLIN, 0},
                                   {relay_.reports_fd(), POLLIN, 0},
                                   {ended_ ? -1 : service_.main_pidfd(), POLLIN, 0},
                                   {log_.buffer().pending() ? log_.buffer().fd() : -1, POLLOUT, 0}}};
    if (poll(watched.data(), watched.size(), timeout_ms) < 0 && errno != EINTR) return;
    take_notifications(batch);
    take_signals();
    reap();
    look_at_main();
    kill_when_due();
    refusals_.report(now_ms());
    manager_.retry_when_due(now_ms());
    log_.buffer().flush();
}

// Serves at least once before each look, so that its own zombies are reaped
// however long a look at /proc takes.
bool bridge::wait_for_the_rest() {
    for (;;) {
        serve(wait_for(kill_at_, look_again_ms));
        if (service_.rest().empty()) return true;
        if (now_ms() >= kill_at_) return false;
    }
}

// As a service manager stops what is left of a service once its main
// process has gone: SIGTERM to each process there is now, a grace period in
// which they may still notify (and extend it), then SIGKILL to all there are then.
void bridge::stop_the_rest() {
    const std::vector<pid_t> rest = service_.rest();
    if (rest.empty()) return;
    log("stopping " + std::to_string(rest.size()) + " remaining process(es) of " + program_name_ +
        " with SIGTERM, SIGKILL after " + std::to_string(options_.stop_timeout_seconds) + " s");
    for (const pid_t pid : rest) {
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
    kill_at_ = after_ms(options_.stop_timeout_seconds * milliseconds_per_second);
    if (wait_for_the_rest()) return;
    log("killing " + std::to_string(service_.rest().size()) + " process(es) left after the stop timeout");
    const std::int64_t kill_deadline = now_ms() + kill_wait_ms;
    do {
        for (const pid_t pid : service_.rest()) kill(pid, SIGKILL);
        kill_at_ = std::min(kill_deadline, now_ms() + look_again_ms);
    } while (!wait_for_the_rest() && now_ms() < kill_deadline);
}

int bridge::run() {
    std::string problem;
    int status = exit_failed;
    if (!set_up(problem) || !service_.start(options_, socket_.path(), old_pipe_, old_mask_, problem, status)) {
        log_.problem(problem);
        registration_.end_unstarted();
        log_.buffer().drain(final_log_wait_ms);
        return status;
    }
    relay_.start_sentinel(service_.program(), options_.argument_area, options_.argument_size);
    while (!ended_) {
        serve(service_.main_unwatched() ? static_cast<int>(look_at_main_ms) : -1);
    }
    relay_.stop_sentinel();
    stop_the_rest();
    // The last words of the tree still count.
    take_notifications(batch);
    registration_.end();
    refusals_.report(now_ms(), true);
    log_.buffer().drain(final_log_wait_ms);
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
    library_port port;
    const std::optional<std::int32_t> handle = begin_registration(
        port, registration_of(options), options.type == start_type::notify, start_timeout_units(options));
    if (!handle) return exit_failed;
    bridge running(options, *handle, old_pipe, old_mask);
    return running.run();
}

}  // namespace revozavoz::cli
