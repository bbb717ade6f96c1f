#include "lifecycle.hpp"

#include "common/process_tree.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace revozavoz::sim {

namespace {

// While killing, look again this often for processes forked meanwhile.
constexpr auto kill_pass = std::chrono::milliseconds(20);
// The grace period waits for the queue to empty, but never longer than this.
constexpr auto longest_drain = std::chrono::seconds(5);

int signal_pipe_ends[2] = {-1, -1};

// What the handler leaves in the pipe: the signal, whether it was aimed at
// the simulator alone, and when it came (the steady clock's).
struct signal_note {
    int sig;
    bool aimed;
    std::int64_t at_ns;
};

void on_signal(int sig, siginfo_t *info, void *) {
    const int saved = errno;
    // A terminal's signal reached the whole process group already; only a
    // kill(2) aimed at the simulator alone is passed on.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const signal_note note{sig, info != nullptr && info->si_code == SI_USER,
                           static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec};
    [[maybe_unused]] const auto written = write(signal_pipe_ends[1], &note, sizeof note);
    errno = saved;
}

}  // namespace

bool lifecycle::install_signal_handlers() {
    if (pipe2(signal_pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    const std::array signals{SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    return std::all_of(signals.begin(), signals.end(), [&](int sig) { return sigaction(sig, &action, nullptr) == 0; });
}

int lifecycle::signal_pipe() { return signal_pipe_ends[0]; }

void lifecycle::reap_everything() {
    tools::signal_descendants(SIGKILL);
    while (tools::has_children()) {
        if (!tools::reap_one()) usleep(1000);
    }
}

lifecycle::lifecycle(emulator::process_host &host, queue_watch &queue, event_log &log, const epoll_set &loop,
                     duration grace)
    : host_(host),
      queue_(queue),
      log_(log),
      loop_(loop),
      grace_(grace),
      program_(host.program_pid()),
      child_(host.pid()) {
    if (host_.program_report() >= 0) loop_.add(host_.program_report(), report_key);
}

void lifecycle::step(bool reset_requested, bool queue_empty) {
    if (reset_requested && phase_ != phase::killing) start_killing();
    if (program_gone_ && phase_ == phase::running) {
        // The grace period counts from when every call made so far
        // (releases above all) has been served.
        phase_ = phase::draining;
        grace_waits_for_queue_ = true;
        program_gone_at_ = clock::now();
        signal_all(SIGTERM);
    }
    const time_point now = clock::now();
    if (phase_ == phase::draining && grace_waits_for_queue_ &&
        (queue_empty || now - program_gone_at_ >= longest_drain)) {
        grace_waits_for_queue_ = false;
        deadline_ = now + grace_;
    }
    if (phase_ == phase::draining && !grace_waits_for_queue_ && now >= deadline_) start_killing();
    if (phase_ == phase::killing && now >= deadline_) {
        signal_all(SIGKILL);
        deadline_ = clock::now() + kill_pass;
    }
}

std::optional<time_point> lifecycle::deadline() const {
    if (phase_ == phase::running) return std::nullopt;
    return grace_waits_for_queue_ ? program_gone_at_ + longest_drain : deadline_;
}

bool lifecycle::tree_gone() const { return program_gone_ && !tools::has_children(); }

void lifecycle::start_killing() {
    phase_ = phase::killing;
    grace_waits_for_queue_ = false;
    signal_all(SIGKILL);
    deadline_ = clock::now() + kill_pass;
}

void lifecycle::signal_all(int sig) {
    // The search of /proc lends itself the descriptors kept in reserve,
    // which a thread receiving meanwhile could take for good.
    queue_.take_receiving_back();
    // The init between, if any, goes once all else has: the kernel would
    // kill the rest with it, unseen.
    for (const tools::process &p : tools::signal_descendants(sig, child_ == program_ ? 0 : child_)) {
        if (!signalled_.insert({p.pid, sig}).second) continue;
        event e;
        e.at = clock::now();
        e.kind = event_kind::killed;
        e.pid = p.pid;
        e.name = p.name;
        e.value = sig;
        log_.write(e);
    }
}

std::optional<time_point> lifecycle::take_signals() {
    std::optional<time_point> first;
    signal_note note{};
    while (read(signal_pipe_ends[0], &note, sizeof note) == sizeof note) {
        if (!first) first = time_point(std::chrono::nanoseconds(note.at_ns));
        const int sig = note.sig;
        if (sig == SIGCHLD) {
            reap_children();
        } else if (sig == SIGPIPE) {
            // A closed log reader: the lines are lost, the run goes on.
        } else if (++stop_requests_ > 1) {
            start_killing();  // asked twice: no more waiting
        } else if (note.aimed && !program_gone_) {
            host_.signal_program(sig);
        }
    }
    return first;
}

void lifecycle::reap_children() {
    while (const auto child = tools::reap_one()) {
        if (child->pid != child_) continue;
        // An init between that went without telling took the program with it.
        if (child_ != program_) take_report();
        if (!program_gone_) program_ended(child->status);
    }
}

void lifecycle::take_report() {
    if (const std::optional<int> status = host_.program_status(); status && !program_gone_) program_ended(*status);
    loop_.remove(host_.program_report());
}

void lifecycle::program_ended(int status) {
    program_status_ = status;
    program_gone_ = true;
}

}  // namespace revozavoz::sim
