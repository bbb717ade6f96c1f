#include "signal_relay.hpp"

#include "common/names.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace revozavoz::cli {

namespace {

// A signal sent to every process of the service reaches the sentinel as
// well, within this; only one that does not is passed on, once it has passed.
constexpr std::int64_t whole_service_grace_ms = 200;
// What the sentinel is called, so that a signal sent to every process named
// like the bridge does not reach it and look like one sent to the service.
constexpr char sentinel_name[] = "rvz-sentinel";

bool is_forwarded(int signal_number) {
    return std::find(std::begin(forwarded_signals), std::end(forwarded_signals), signal_number) !=
           std::end(forwarded_signals);
}

// The sentinel's life: it only reports the forwarded signals it receives.
[[noreturn]] void be_sentinel(pid_t bridge, pid_t program, int writer, char *argument_area, std::size_t argument_size) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != bridge) _exit(0);
    prctl(PR_SET_NAME, sentinel_name);
    if (argument_area != nullptr && argument_size > 0) {
        std::memset(argument_area, 0, argument_size);
        std::memcpy(argument_area, sentinel_name, std::min(argument_size - 1, sizeof sentinel_name - 1));
    }
    // Nothing of the bridge's may stay open here: least of all the
    // registration, whose close the driver must see.
    const auto kept = static_cast<unsigned>(writer);
    if (syscall(SYS_close_range, 3U, kept - 1, 0U) != 0 || syscall(SYS_close_range, kept + 1, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != writer) close(fd);
    }
    // Out of the bridge's group in any case: a signal to that group must
    // not look like one to every process (the program may have left its
    // group with setsid()).
    if (setpgid(0, program) != 0) setpgid(0, 0);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int s : forwarded_signals) sigaddset(&forwarded, s);
    for (;;) {
        const int signal_number = sigwaitinfo(&forwarded, nullptr);
        if (signal_number > 0 && write(writer, &signal_number, sizeof signal_number) < 0 && errno != EAGAIN) _exit(0);
    }
}

}  // namespace

// Those it passes on, SIGCHLD, every other one whose default action ends a
// process, and those that dump core, which then only a fault of its own
// delivers (the kernel unblocks them for that).
sigset_t taken_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : forwarded_signals) sigaddset(&set, s);
    for (const int s : {SIGCHLD, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGABRT,
                        SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP})
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
    return set;
}

signal_relay::~signal_relay() {
    if (signals_ >= 0) close(signals_);
    stop_sentinel();
}

bool signal_relay::open(std::string &problem) {
    const sigset_t taken = taken_signals();
    signals_ = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals_ >= 0) return true;
    problem = "cannot set up: " + tools::errno_message(errno);
    return false;
}

void signal_relay::start_sentinel(pid_t program, char *argument_area, std::size_t argument_size) {
    std::array<int, 2> reports{};
    if (pipe2(reports.data(), O_CLOEXEC | O_NONBLOCK) != 0) return;
    const pid_t bridge = getpid();
    sentinel_ = fork();
    if (sentinel_ == 0) be_sentinel(bridge, program, reports[1], argument_area, argument_size);
    close(reports[1]);
    if (sentinel_ < 0) {
        close(reports[0]);
        return;
    }
    setpgid(sentinel_, program);  // either side may come first
    sentinel_reports_ = reports[0];
}

void signal_relay::stop_sentinel() {
    if (sentinel_ > 0) {
        kill(sentinel_, SIGKILL);
        waitpid(sentinel_, nullptr, 0);
        sentinel_ = -1;
    }
    if (sentinel_reports_ >= 0) close(sentinel_reports_);
    sentinel_reports_ = -1;
}

std::int64_t signal_relay::next_due() const {
    std::int64_t soonest = 0;
    for (const std::int64_t at : pass_on_at_)
        if (at != 0 && (soonest == 0 || at < soonest)) soonest = at;
    return soonest;
}

std::vector<taken_signal> signal_relay::take(bool main_ended, std::int64_t now) {
    std::vector<taken_signal> taken;
    take_reports(taken, now);
    take_signals(taken, main_ended, now);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (pass_on_at_[signal_number] == 0 || pass_on_at_[signal_number] > now) continue;
        pass_on_at_[signal_number] = 0;
        if (!main_ended) taken.push_back({taken_signal::meaning::pass_on, signal_number, 0});
    }
    return taken;
}

void signal_relay::take_reports(std::vector<taken_signal> &taken, std::int64_t now) {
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
            taken.push_back({taken_signal::meaning::reached_all, signal_number, 0});
        } else {
            sentinel_took_at_[signal_number] = now;
        }
    }
}

void signal_relay::take_signals(std::vector<taken_signal> &taken, bool main_ended, std::int64_t now) {
    signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == sizeof info) {
        const int signal_number = static_cast<int>(info.ssi_signo);
        if (signal_number == SIGCHLD) {
            taken.push_back({taken_signal::meaning::children_ended, signal_number, 0});
        } else if (main_ended || !is_forwarded(signal_number)) {
            taken.push_back({taken_signal::meaning::ignored, signal_number, static_cast<pid_t>(info.ssi_pid)});
        } else if (sentinel_took_at_[signal_number] != 0 &&
                   now - sentinel_took_at_[signal_number] <= whole_service_grace_ms) {
            sentinel_took_at_[signal_number] = 0;
            taken.push_back({taken_signal::meaning::reached_all, signal_number, 0});
        } else if (sentinel_reports_ < 0) {
            taken.push_back({taken_signal::meaning::pass_on, signal_number, 0});
        } else if (pass_on_at_[signal_number] == 0) {
            pass_on_at_[signal_number] = now + whole_service_grace_ms;
        }
    }
}

}  // namespace revozavoz::cli
