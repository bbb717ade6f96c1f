#include "run_loop.hpp"

#include "common/names.hpp"
#include "common/process_tree.hpp"
#include "device.hpp"
#include "epoll_set.hpp"
#include "event_log.hpp"
#include "lifecycle.hpp"
#include "message.hpp"
#include "queue_watch.hpp"
#include "report_writer.hpp"
#include "stalls.hpp"
#include "wake_timer.hpp"

#include "emulator/process_host.hpp"

#include <sys/epoll.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace revozavoz::sim {

namespace {

constexpr int expired_status = 3;
constexpr int slack_failed_status = 4;
constexpr int cannot_run_status = 1;
constexpr int cannot_exec_status = 127;
// Log lines reach their reader this often (and at exit).
constexpr auto flush_interval = std::chrono::milliseconds(20);
// While the host's threads serve, deadlines they have not judged yet are
// looked at this often.
constexpr auto deadlines_checked_every = std::chrono::milliseconds(1);

// The host's choice unless REVOZAVOZ_SIM_SERVING_THREADS names a number of
// serving threads (for the benchmarks and tests that compare them); those
// threads then serve from the first call on.
std::size_t serving_threads_wanted() {
    const char *given =
        std::getenv("REVOZAVOZ_SIM_SERVING_THREADS");  // NOLINT(concurrency-mt-unsafe): before any thread
    if (given == nullptr) return 0;
    char *end = nullptr;
    const unsigned long threads = std::strtoul(given, &end, 10);
    return end != given && *end == '\0' ? static_cast<std::size_t>(threads) : 0;
}

std::optional<time_point> earliest(std::optional<time_point> a, std::optional<time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

class run_loop {
public:
    run_loop(const options &options, event_log &log, report_recorder *report, long open_files)
        : options_(options),
          log_(log),
          open_files_(open_files),
          device_(options.model, options.node, log, report, clock::now()) {}

    int run() {
        if (!watch_.made() || !timer_.made() || !device_.made()) {
            say(std::string("epoll or timerfd: ") + tools::errno_message(errno));
            return cannot_run_status;
        }
        try {
            emulator::spawn_options spawn;
            spawn.die_with_parent = true;
            spawn.deliver_writes = false;  // judged here already: nothing to read back
            spawn.protect = options_.protect;
            spawn.open_files = open_files_;
            spawn.serving_threads = serving_threads_wanted();
            spawn.serve_elsewhere_at_once = spawn.serving_threads != 0;
            threads_judge_ = spawn.serving_threads != 0;
            host_ = std::make_unique<emulator::process_host>(options_.program, device_.port(), spawn);
        } catch (const emulator::exec_failure &failure) {
            say("cannot run " + options_.program.front() + ": " + tools::errno_message(failure.error));
            lifecycle::reap_everything();
            return cannot_exec_status;
        } catch (const std::exception &failure) {
            say(std::string("cannot start the emulated device: ") + failure.what());
            lifecycle::reap_everything();
            return cannot_run_status;
        }
        queue_watch queue(*host_, device_, watch_);
        lifecycle life(*host_, queue, log_, watch_, options_.grace);
        // Goes before the host, on every path: it never leaves the tree held.
        std::optional<tree_stalls> stalls;
        if (options_.stalls)
            stalls.emplace(*options_.stalls, options_.seed ? *options_.seed : fresh_seed(), *host_, queue, device_,
                           log_, clock::now());
        serve(queue, life, stalls ? &*stalls : nullptr);
        stalls.reset();
        host_.reset();
        const int wait_status = life.program_status();
        const int status = tools::shell_status(wait_status);
        const bool expired = device_.finish(
            life.program(), status, WIFSIGNALED(wait_status) ? std::optional(WTERMSIG(wait_status)) : std::nullopt,
            clock::now());
        if (expired) return expired_status;
        const double gate = options_.model.fail_slack;
        return gate > 0 && device_.came_within(gate) ? slack_failed_status : status;
    }

private:
    // Deadlines are judged up to what the queue proves (arrival_bound.hpp).
    // A call wakes the loop at once, so a wake-up for calls counts as the
    // queue seen empty when it was seen so just before the loop went to
    // sleep: usually by the look made while a batch's last call was held, so
    // that a trigger costs no look more than the one its answer brings. A
    // wake-up for anything else looks.
    void serve(queue_watch &queue, lifecycle &life, tree_stalls *stalls) {
        watch_.add(lifecycle::signal_pipe(), signals_key);
        watch_.add(timer_.fd(), timer_key);
        watch_.add(device_.ends_ready(), ends_key);
        bool queue_empty = true;
        bool interrupted = false;
        std::array<epoll_event, 8> ready{};
        // The device is the model of the host's serving threads too: this
        // thread lets them at it only while it waits.
        std::unique_lock model(host_->lock_of_model());
        for (;;) {
            // The tree runs again before it is told to end or killed.
            if (stalls != nullptr) stalls->step(clock::now(), device_.reset_requested() || life.ending());
            life.step(device_.reset_requested(), queue_empty);
            if (life.tree_gone() && (!queue.listening() || !device_.has_ends())) return;

            // After a signal, no look before the wait has seen the pipe: a
            // call made since (the program signalled too) would find the
            // queue not empty, and lose the proof that the wait gave.
            if (!interrupted && queue_empty && queue.look_due()) queue_empty = queue.looked_empty();
            std::optional<time_point> due = device_.next_deadline();
            // Served by the host's threads, each call judged there takes the
            // deadlines due on; here only those left once calls stop coming
            // are seen to, without waking for a deadline still to be proved.
            // A thread that only receives leaves judging here, on time.
            if (due && threads_judge_ && !host_->wait_proves_empty())
                due = std::max(*due, clock::now() + deadlines_checked_every);
            std::optional<time_point> wake = earliest(due, life.deadline());
            if (stalls != nullptr) wake = earliest(wake, stalls->wake());
            if (log_.unflushed()) wake = earliest(wake, flushed_ + flush_interval);
            timer_.set(wake);
            // Calls left over from a full batch wake nothing: no waiting then.
            model.unlock();
            const int count = watch_.wait(ready, queue.left_over() || interrupted ? 0 : -1);
            const int wait_error = errno;
            model.lock();
            errno = wait_error;
            interrupted = count < 0 && errno == EINTR;
            if (interrupted) continue;
            if (count < 0) {
                say(std::string("epoll_wait: ") + tools::errno_message(errno));
                life.start_killing();
                continue;
            }
            wake_up woke;
            woke.at = clock::now();
            woke.calls = queue.left_over();
            bool signalled = false;
            bool ends = false;
            for (int i = 0; i < count; ++i) {
                switch (ready[i].data.u64) {
                case signals_key: signalled = true; break;
                case listener_key: woke.calls = true; break;
                case timer_key: woke.timer_set_for = timer_.went_off(); break;
                case report_key: life.take_report(); break;
                case ends_key: ends = true; break;
                default: break;
                }
            }
            if (signalled) woke.signal_at = life.take_signals();
            // Ends first: a close that came before an open must be seen
            // before the open is judged (--exclusive).
            if (ends || device_.settle_always()) device_.settle(woke.at);
            // Woken for something else: whether the deadlines that passed
            // meanwhile may be judged, and whether a call came after all.
            queue_empty = queue.proves(woke, queue_empty);
            device_.advance(clock::now());
            if (const std::optional<bool> emptied = queue.serve()) {
                queue_empty = *emptied;
                device_.advance(clock::now());
            }
            queue.forget_ended();
            if (log_.unflushed() && clock::now() - flushed_ >= flush_interval) {
                log_.flush();
                flushed_ = clock::now();
            }
        }
    }

    const options &options_;
    event_log &log_;
    long open_files_;
    epoll_set watch_;
    wake_timer timer_;
    simulated_device device_;
    std::unique_ptr<emulator::process_host> host_;
    bool threads_judge_ = false;  // the host's serving threads judge calls too
    time_point flushed_{};
};

}  // namespace

int run_simulator(const options &options) {
    // Before a run that may be long: a report that cannot be written later is said now.
    if (!options.report_path.empty()) {
        if (const std::string failed = check_report_path(options.report_path); !failed.empty()) {
            say(failed);
            return cannot_run_status;
        }
    }
    std::FILE *out = stderr;
    if (!options.log_path.empty()) {
        out = std::fopen(options.log_path.c_str(), "we");
        if (out == nullptr) {
            say("cannot open log " + options.log_path + ": " + tools::errno_message(errno));
            return cannot_run_status;
        }
    }
    if (!tools::become_subreaper() || !lifecycle::install_signal_handlers()) {
        say(std::string("cannot supervise the program: ") + tools::errno_message(errno));
        return cannot_run_status;
    }
    // Each connection holds a descriptor here: take all we may, and keep
    // some back for finding the program's processes. The program itself
    // runs with the limit it was given.
    const std::optional<unsigned long> given = tools::raise_descriptor_limit();
    tools::reserve_descriptors();
    log_style style;
    style.format = options.json ? log_format::json : log_format::human;
    style.quiet = options.quiet;
    style.colour = !options.json && colour_wanted(out);
    style.each_line = each_line_wanted(out);
    const time_point start = clock::now();
    event_log log(out, style, start, options.model.unit);
    std::optional<report_recorder> report;
    if (!options.report_path.empty()) report.emplace(start, options.model.unit);
    int status = run_loop(options, log, report ? &*report : nullptr, given ? static_cast<long>(*given) : -1).run();
    log.flush();
    if (out != stderr) std::fclose(out);
    // Whatever ended the run, what happened so far. A report that cannot be
    // written fails a run that would have passed; any other status says more.
    if (report) {
        if (const std::string failed = write_report(
                options.report_path, render_report(*report, {.program = options.program, .status = status}));
            !failed.empty()) {
            say(failed);
            if (status == 0) status = cannot_run_status;
        }
    }
    return status;
}

}  // namespace revozavoz::sim
