// The program's life under the simulator: the signals that reach it, its
// end, and the phases after that. When the program has gone, every call
// made so far is served first; then the descendants left get SIGTERM and the
// grace period (still served, so that they can release), then SIGKILL until
// none is left. A simulated reset, or a second request to stop, kills at
// once.
#pragma once

#include "event_log.hpp"
#include "events.hpp"
#include "queue_watch.hpp"

#include "emulator/process_host.hpp"

#include <sys/types.h>

#include <optional>
#include <set>
#include <utility>

namespace revozavoz::sim {

class lifecycle {
public:
    // Signals reach the loop through a pipe (signal_pipe()); handlers,
    // unlike a blocked mask, are not inherited by the program: exec resets
    // them.
    static bool install_signal_handlers();
    static int signal_pipe();
    // Kills and reaps every descendant, when the program did not start.
    static void reap_everything();

    // Watches the program's report, if the host has one, in the loop's set.
    lifecycle(emulator::process_host &host, queue_watch &queue, event_log &log, const epoll_set &loop, duration grace);

    // Moves the phases on: queue_empty says that every call made so far
    // has been served.
    void step(bool reset_requested, bool queue_empty);
    // When the loop must wake for the phase, if it must.
    std::optional<time_point> deadline() const;
    // The program and every descendant have gone.
    bool tree_gone() const;
    // The program has ended, or the simulator was asked to stop it or is killing it.
    bool ending() const { return program_gone_ || phase_ != phase::running || stop_requests_ > 0; }
    // Takes the signals that came: when the first came.
    std::optional<time_point> take_signals();
    // The program's status, from the init of its namespace.
    void take_report();
    void start_killing();

    pid_t program() const { return program_; }
    // As waitpid gave it.
    int program_status() const { return program_status_; }

private:
    enum class phase { running, draining, killing };

    void signal_all(int sig);
    void reap_children();
    void program_ended(int status);

    emulator::process_host &host_;
    queue_watch &queue_;
    event_log &log_;
    const epoll_set &loop_;
    duration grace_;
    pid_t program_;
    pid_t child_;  // reaped here: the program or the init between
    int program_status_ = 0;
    bool program_gone_ = false;
    phase phase_ = phase::running;
    time_point deadline_{};
    time_point program_gone_at_{};
    bool grace_waits_for_queue_ = false;
    int stop_requests_ = 0;
    // Each process is told each signal once; one that ignores it is found
    // again on the next pass.
    std::set<std::pair<pid_t, int>> signalled_;
};

}  // namespace revozavoz::sim
