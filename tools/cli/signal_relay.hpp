// The signals the bridge takes instead of dying of them, and which of them it
// passes on to the main process. A signal sent to every process of the
// service (a service manager's stop, kill -1) reaches the program by itself:
// the sentinel, a process of the bridge's own in the program's process group,
// tells the bridge of each forwarded signal it receives, so that such a
// signal is not delivered twice. One to the bridge alone, or to its group,
// reaches only the bridge and is passed on.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace revozavoz::cli {

// The signals a supervisor passes on to the main process.
inline constexpr int forwarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH};

// The signals the bridge takes through its signalfd: blocked from the start.
sigset_t taken_signals();

// What the bridge is to do about a signal it took, in the order taken.
struct taken_signal {
    enum class meaning {
        pass_on,         // to the main process
        reached_all,     // every process has it already; not passed on again
        ignored,         // not one that is passed on, or the main process has ended
        children_ended,  // SIGCHLD
    };
    meaning what;
    int signal_number;
    pid_t sender;  // of an ignored one
};

class signal_relay {
public:
    signal_relay() = default;
    signal_relay(const signal_relay &) = delete;
    signal_relay &operator=(const signal_relay &) = delete;
    ~signal_relay();

    bool open(std::string &problem);
    // The sentinel joins the program's process group; its name and its
    // arguments (written over argument_area) are not the bridge's, so that a
    // signal to every process named like the bridge does not reach it.
    void start_sentinel(pid_t program, char *argument_area, std::size_t argument_size);
    void stop_sentinel();
    pid_t sentinel() const { return sentinel_; }
    void sentinel_reaped() { sentinel_ = -1; }

    // What to poll for POLLIN.
    int signal_fd() const { return signals_; }
    int reports_fd() const { return sentinel_reports_; }
    // When a signal that may yet reach every process is passed on (0: none waits).
    std::int64_t next_due() const;

    // Takes the sentinel's reports and the signals that came, and passes on
    // those whose wait has ended. After the main process ended, none is.
    std::vector<taken_signal> take(bool main_ended, std::int64_t now);

private:
    void take_reports(std::vector<taken_signal> &taken, std::int64_t now);
    void take_signals(std::vector<taken_signal> &taken, bool main_ended, std::int64_t now);

    int signals_ = -1;
    pid_t sentinel_ = -1;
    int sentinel_reports_ = -1;
    // By signal number: when a signal the bridge took is to be passed on
    // (0: none is waiting), and when the sentinel last took one.
    std::array<std::int64_t, NSIG> pass_on_at_{};
    std::array<std::int64_t, NSIG> sentinel_took_at_{};
};

}  // namespace revozavoz::cli
