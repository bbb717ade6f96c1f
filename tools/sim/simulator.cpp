#include "simulator.hpp"

#include "arrival_bound.hpp"

#include "driver_model.hpp"
#include "event_log.hpp"

#include "common/names.hpp"
#include "common/process_tree.hpp"

#include "emulator/process_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace sim {

namespace emu = revozavoz::emulator;
namespace tools = revozavoz::tools;

namespace {

constexpr int expired_status = 3;
constexpr int cannot_run_status = 1;
constexpr int cannot_exec_status = 127;
// While killing, look again this often for processes forked meanwhile.
constexpr auto kill_pass = std::chrono::milliseconds(20);
// The grace period waits for the queue to empty, but never longer than this.
constexpr auto longest_drain = std::chrono::seconds(5);
// Calls served in one go before the loop looks at signals and closes again.
constexpr std::size_t batch = 4096;
// A wake-up for calls counts as the queue seen empty when it was seen so at
// most this long before the loop went to sleep; otherwise it looks again.
constexpr auto look_again_after = std::chrono::microseconds(50);
// Log lines reach their reader this often (and at exit).
constexpr auto flush_interval = std::chrono::milliseconds(20);
constexpr auto overload_report_interval = std::chrono::seconds(1);

void say(const std::string &message) { std::fprintf(stderr, "revozavoz-sim: %s\n", message.c_str()); }

// Signals reach the loop through a pipe; handlers, unlike a blocked mask,
// are not inherited by the program: exec resets them.
int signal_pipe[2] = {-1, -1};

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
    [[maybe_unused]] const auto written = write(signal_pipe[1], &note, sizeof note);
    errno = saved;
}

bool install_signal_handlers() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    const std::array signals{SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    return std::all_of(signals.begin(), signals.end(), [&](int sig) { return sigaction(sig, &action, nullptr) == 0; });
}

emu::node_status node_of(const node_choice &choice) {
    emu::node_status status;
    status.major = choice.major;
    switch (choice.kind) {
    case node_kind::char_device: status.kind = emu::node_kind::char_device; break;
    case node_kind::misc:
        status.kind = emu::node_kind::char_device;
        status.major = emu::misc_major;
        break;
    case node_kind::missing: status.kind = emu::node_kind::missing; break;
    case node_kind::regular: status.kind = emu::node_kind::regular_file; break;
    case node_kind::directory: status.kind = emu::node_kind::directory; break;
    case node_kind::fifo: status.kind = emu::node_kind::fifo; break;
    case node_kind::block: status.kind = emu::node_kind::block_device; break;
    }
    return status;
}

// The emulator's questions, answered by the driver model.
class simulated_device final : public emu::device_model {
public:
    // Every driver end is watched by the loop's epoll set, keyed by its id.
    simulated_device(driver_model &model, emu::node_status node, int watch)
        : model_(model), node_(node), watch_(watch) {}
    // Told of every connection that ends, so the host can forget it.
    void on_end(std::function<void(connection_id)> ended) { ended_ = std::move(ended); }
    // Told of every open and write of the device before it is judged.
    void on_call(std::function<void(pid_t tid, time_point now)> calling) { calling_ = std::move(calling); }
    ~simulated_device() override {
        for (const auto &[id, fd] : ends_) ::close(fd);
    }

    emu::node_status node() override { return node_; }
    int accept_open(const emu::open_request &request) override {
        const time_point now = clock::now();
        if (calling_) calling_(request.tid, now);
        settle_closed_ends(now);
        return model_.admit(request.pid, now);
    }
    void open_failed(const emu::open_request &request, int error) override {
        model_.open_failed(request.pid, error, clock::now());
    }
    void connected(const emu::new_connection &connection) override {
        model_.open(connection.id, connection.pid, clock::now());
        ends_[connection.id] = connection.driver_end;
        epoll_event watched{};
        watched.events = EPOLLIN;
        watched.data.u64 = connection.id;
        epoll_ctl(watch_, EPOLL_CTL_ADD, connection.driver_end, &watched);
    }
    void refused(const emu::refusal &refusal) override {
        model_.refuse(refusal.pid, refusal.path, refusal.reason, refusal.error, clock::now());
    }
    void memory_stalled(const emu::memory_stall &stall) override {
        model_.memory_stalled(stall.pid, stall.call == nullptr ? "" : stall.call, clock::now());
    }
    emu::verdict device_write(const emu::write_request &request) override {
        const time_point now = clock::now();
        if (calling_) calling_(request.tid, now);
        const int error = model_.write(request.connection, request.pid, request.bytes, request.length, now);
        return error == 0 ? emu::verdict::proceed() : emu::verdict::fail(error);
    }

    const std::map<connection_id, int> &ends() const { return ends_; }

    // Takes what arrived (the model judged each write already); at end of
    // file every client copy is closed and the connection ends.
    void drain(connection_id id, time_point now) {
        const auto found = ends_.find(id);
        if (found == ends_.end()) return;
        char record[emu::max_write_shown];
        for (;;) {
            const ssize_t n = recv(found->second, record, sizeof record, MSG_DONTWAIT);
            // A client that closed with event bytes unread makes the socket
            // report ECONNRESET once, before what is still queued.
            if (n > 0 || (n < 0 && (errno == ECONNRESET || errno == EINTR))) continue;
            if (n < 0 && errno == EAGAIN) return;
            epoll_ctl(watch_, EPOLL_CTL_DEL, found->second, nullptr);
            ::close(found->second);
            ends_.erase(found);
            model_.close(id, now);
            if (ended_) ended_(id);
            return;
        }
    }

    // A close made before an open must count before the open is judged
    // (--exclusive), though the loop may not have looked at the ends since:
    // calls are served in batches.
    void settle_closed_ends(time_point now) {
        std::array<epoll_event, 256> ready{};
        const int count = epoll_wait(watch_, ready.data(), static_cast<int>(ready.size()), 0);
        // Other keys are no end: drain passes them over.
        for (int i = 0; i < count; ++i) drain(ready[i].data.u64, now);
    }

    void send_event(connection_id id) {
        const auto found = ends_.find(id);
        static constexpr char event_byte = 'p';
        // A client that never reads may fill its queue; the byte is then lost,
        // as a real device's would be.
        if (found != ends_.end()) send(found->second, &event_byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

private:
    driver_model &model_;
    emu::node_status node_;
    int watch_;
    std::map<connection_id, int> ends_;
    std::function<void(connection_id)> ended_;
    std::function<void(pid_t, time_point)> calling_;
};

class run_loop {
public:
    run_loop(const options &options, event_log &log, long open_files)
        : options_(options),
          log_(log),
          open_files_(open_files),
          model_(options.model, [this](const event &e) { log_.write(e); }),
          watch_(epoll_create1(EPOLL_CLOEXEC)),
          timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
          device_(model_, node_of(options.node), watch_) {}
    ~run_loop() {
        if (watch_ >= 0) ::close(watch_);
        if (timer_ >= 0) ::close(timer_);
    }

    int run() {
        if (watch_ < 0 || timer_ < 0) {
            say(std::string("epoll or timerfd: ") + tools::errno_message(errno));
            return cannot_run_status;
        }
        try {
            emu::spawn_options spawn;
            spawn.die_with_parent = true;
            spawn.deliver_writes = false;  // judged here already: nothing to read back
            spawn.protect = options_.protect;
            spawn.open_files = open_files_;
            host_ = std::make_unique<emu::process_host>(options_.program, device_, spawn);
        } catch (const emu::exec_failure &failure) {
            say("cannot run " + options_.program.front() + ": " + tools::errno_message(failure.error));
            reap_everything();
            return cannot_exec_status;
        } catch (const std::exception &failure) {
            say(std::string("cannot start the emulated device: ") + failure.what());
            reap_everything();
            return cannot_run_status;
        }
        program_ = host_->program_pid();
        child_ = host_->pid();
        device_.on_end([this](connection_id id) {
            if (host_) host_->forget(static_cast<emu::connection_id>(id));
        });
        device_.on_call([this](pid_t tid, time_point now) { before_call(tid, now); });
        serve();
        host_.reset();
        finish_connections();
        report_overload(clock::now());
        model_.report_unfinished(clock::now());
        const int status = tools::shell_status(program_status_);
        model_.finish(program_, status,
                      WIFSIGNALED(program_status_) ? std::optional(WTERMSIG(program_status_)) : std::nullopt,
                      clock::now());
        log_.write_summary(model_.counts(), model_.clients());
        return model_.any_expired() ? expired_status : status;
    }

private:
    enum class phase { running, draining, killing };

    // Keys of the descriptors that are not driver ends (ids start at 1 and
    // stay far below these).
    static constexpr std::uint64_t signal_key = 0;
    static constexpr std::uint64_t listener_key = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t timer_key = listener_key - 1;
    static constexpr std::uint64_t report_key = listener_key - 2;

    void watch(int fd, std::uint64_t key) const {
        epoll_event watched{};
        watched.events = EPOLLIN;
        watched.data.u64 = key;
        epoll_ctl(watch_, EPOLL_CTL_ADD, fd, &watched);
    }

    // Deadlines are judged up to what the queue proves (arrival_bound.hpp).
    // A call wakes the loop at once, so a wake-up for calls counts as the
    // queue seen empty when it was seen so just before the loop went to
    // sleep: usually by the look made while a batch's last call was held, so
    // that a trigger costs no look more than the one its answer brings. A
    // wake-up for anything else looks. While calls are received elsewhere,
    // each comes with its look, and the order received keeps what they prove.
    void serve() {
        watch(signal_pipe[0], signal_key);
        watch(host_->ready(), listener_key);
        watch(timer_, timer_key);
        if (host_->program_report() >= 0) watch(host_->program_report(), report_key);
        bool queue_empty = true;
        bool interrupted = false;
        std::array<epoll_event, 256> ready{};
        std::vector<connection_id> ends_ready;
        for (;;) {
            if (model_.reset_requested() && phase_ != phase::killing) start_killing();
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
                deadline_ = now + options_.grace;
            }
            if (phase_ == phase::draining && !grace_waits_for_queue_ && now >= deadline_) start_killing();
            if (phase_ == phase::killing && now >= deadline_) {
                signal_all(SIGKILL);
                deadline_ = clock::now() + kill_pass;
            }
            if (program_gone_ && !tools::has_children() && (!listening_ || device_.ends().empty())) return;

            // After a signal, no look before the wait has seen the pipe: a
            // call made since (the program signalled too) would find the
            // queue not empty, and lose the proof that the wait gave.
            if (!interrupted && queue_empty && listening_ && host_->wait_proves_empty() &&
                clock::now() - seen_empty_at_ > look_again_after)
                queue_empty = looked_empty();
            arm_timer();
            // Calls left over from a full batch wake nothing: no waiting then.
            const int count =
                epoll_wait(watch_, ready.data(), static_cast<int>(ready.size()), served_left_ || interrupted ? 0 : -1);
            interrupted = count < 0 && errno == EINTR;
            if (interrupted) continue;
            if (count < 0) {
                say(std::string("epoll_wait: ") + tools::errno_message(errno));
                start_killing();
                continue;
            }
            const time_point woke = clock::now();
            bool calls_ready = served_left_;
            bool signalled = false;
            std::optional<time_point> timer_went_off, signal_came;
            ends_ready.clear();
            for (int i = 0; i < count; ++i) {
                const std::uint64_t key = ready[i].data.u64;
                if (key == signal_key)
                    signalled = true;
                else if (key == listener_key)
                    calls_ready = true;
                else if (key == timer_key) {
                    timer_went_off = armed_;
                    clear_timer();
                } else if (key == report_key) {
                    take_report();
                } else {
                    ends_ready.push_back(key);
                }
            }
            if (signalled) signal_came = take_signals();
            // Ends first: a close that came before an open must be seen
            // before the open is judged (--exclusive).
            for (const connection_id id : ends_ready) device_.drain(id, woke);
            // Woken for something else: whether the deadlines that passed
            // meanwhile may be judged, and whether a call came after all.
            // (serve() below looks whether a call came after all.)
            if (!host_->wait_proves_empty()) {
                // Received elsewhere: only the looks that come with the calls prove anything.
            } else if (listening_ && !calls_ready) {
                // No call was reported with the timer, so none was waiting
                // when it went off: the deadlines it was set for may be
                // judged, whatever came since.
                if (timer_went_off) arrivals_.empty_at(*timer_went_off);
                // Nor with the signal's note, which was in the pipe by then.
                if (signal_came) arrivals_.empty_at(*signal_came);
            } else if (queue_empty) {
                arrivals_.empty_at(woke);
            }
            advance();
            if (listening_) {
                queue_empty = serve_calls();
                advance();
            }
            if (log_.unflushed() && clock::now() - flushed_ >= flush_interval) flush_log();
        }
    }

    // Serves what is waiting, up to a batch (the loop must still see
    // signals and closes), and takes each proof of an empty queue as it
    // comes. True when the last look found the queue empty.
    bool serve_calls() {
        bool emptied = false;
        served_left_ = false;
        for (std::size_t n = 0; n < batch;) {
            const emu::served_calls served = host_->serve(batch - n);
            n += served.calls;
            emptied = take(served);
            if (!served.more || !listening_) return emptied;
        }
        served_left_ = true;
        return emptied;
    }

    // What a serve proved; true when it found the queue empty.
    bool take(const emu::served_calls &served) {
        if (served.empty_at) seen_empty(*served.empty_at);
        if (served.hung_up) listening_ = false;
        return served.empty_at.has_value();
    }

    void take_receiving_back() { take(host_->receive_here()); }

    // The clock, then the look: found empty, everything made before the
    // clock was read has been served.
    bool looked_empty() { return take(host_->serve(0)); }

    void seen_empty(time_point checked) {
        arrivals_.empty_at(checked);
        seen_empty_at_ = checked;
    }

    void before_call(pid_t tid, time_point now) {
        const duration waited = arrivals_.call(tid, now);
        // Also while a long queue is drained, event bytes go at their time.
        advance();
        if (waited > promised_precision) note_overload(waited, now);
    }

    void advance() {
        // Event bytes go at their time; expiries wait for what the queue proves.
        for (const connection_id id : model_.advance(arrivals_.settled(), clock::now())) device_.send_event(id);
    }

    // Sleeps until the next deadline, the end of a phase or the next flush.
    void arm_timer() {
        std::optional<time_point> wake = model_.next_deadline();
        const auto consider = [&](time_point t) {
            if (!wake || t < *wake) wake = t;
        };
        if (phase_ != phase::running) consider(grace_waits_for_queue_ ? program_gone_at_ + longest_drain : deadline_);
        if (log_.unflushed()) consider(flushed_ + flush_interval);
        // A deadline that moved later (each trigger moves one) keeps the
        // timer as it is: an early wake-up costs less than re-arming each time.
        if (wake == armed_ || (wake && armed_ && *armed_ <= *wake)) return;
        armed_ = wake;
        itimerspec when{};
        if (wake) {
            const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(wake->time_since_epoch());
            // Zero would disarm the timer; a time in the past fires at once.
            const auto ns = std::max<std::int64_t>(since_boot.count(), 1);
            when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    void clear_timer() {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto got = read(timer_, &expirations, sizeof expirations);
        armed_.reset();
    }

    void flush_log() {
        log_.flush();
        flushed_ = clock::now();
    }

    // One line for each stretch of overload, at most one a second, so that
    // overload does not feed itself with log lines.
    void note_overload(duration waited, time_point now) {
        overload_waited_ = std::max(overload_waited_, waited);
        ++overload_calls_;
        if (now - overload_reported_ >= overload_report_interval) report_overload(now);
    }

    void report_overload(time_point now) {
        if (overload_calls_ == 0) return;
        event e;
        e.at = now;
        e.kind = event_kind::overloaded;
        e.waited = std::exchange(overload_waited_, duration{});
        e.calls = std::exchange(overload_calls_, 0);
        log_.write(e);
        overload_reported_ = now;
    }

    void signal_all(int sig) {
        // The search of /proc lends itself the descriptors kept in reserve,
        // which a thread receiving meanwhile could take for good.
        take_receiving_back();
        // The init between, if any, goes once all else has: the kernel
        // would kill the rest with it, unseen.
        for (const tools::process &p : tools::signal_descendants(sig, child_ == program_ ? 0 : child_)) {
            // A process that ignores the signal is found again on the next pass.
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

    void start_killing() {
        phase_ = phase::killing;
        grace_waits_for_queue_ = false;
        signal_all(SIGKILL);
        deadline_ = clock::now() + kill_pass;
    }

    // When the first signal came.
    std::optional<time_point> take_signals() {
        std::optional<time_point> first;
        signal_note note{};
        while (read(signal_pipe[0], &note, sizeof note) == sizeof note) {
            if (!first) first = time_point(std::chrono::nanoseconds(note.at_ns));
            const int sig = note.sig;
            if (sig == SIGCHLD) {
                reap_children();
            } else if (sig == SIGPIPE) {
                // A closed log reader: the lines are lost, the run goes on.
            } else if (++stop_requests_ > 1) {
                start_killing();  // asked twice: no more waiting
            } else if (note.aimed && !program_gone_) {
                host_->signal_program(sig);
            }
        }
        return first;
    }

    void reap_children() {
        while (const auto child = tools::reap_one()) {
            if (child->pid != child_) continue;
            // An init between that went without telling took the program with it.
            if (child_ != program_) take_report();
            if (!program_gone_) program_ended(child->status);
        }
    }

    // The program's status, from the init of its namespace.
    void take_report() {
        if (const std::optional<int> status = host_->program_status(); status && !program_gone_) program_ended(*status);
        epoll_ctl(watch_, EPOLL_CTL_DEL, host_->program_report(), nullptr);
    }

    void program_ended(int status) {
        program_status_ = status;
        program_gone_ = true;
    }

    static void reap_everything() {
        tools::signal_descendants(SIGKILL);
        while (tools::has_children()) {
            if (!tools::reap_one()) usleep(1000);
        }
    }

    // Connections whose clients all died: their driver ends are at EOF now.
    void finish_connections() {
        std::vector<connection_id> open;
        for (const auto &[id, fd] : device_.ends()) open.push_back(id);
        for (const connection_id id : open) device_.drain(id, clock::now());
    }

    const options &options_;
    event_log &log_;
    long open_files_;
    driver_model model_;
    int watch_;
    int timer_;
    simulated_device device_;
    std::unique_ptr<emu::process_host> host_;
    pid_t program_ = -1;
    pid_t child_ = -1;  // reaped here: the program or the init between
    int program_status_ = 0;
    bool program_gone_ = false;
    phase phase_ = phase::running;
    time_point deadline_{};
    time_point program_gone_at_{};
    bool grace_waits_for_queue_ = false;
    bool listening_ = true;
    bool served_left_ = false;  // the last batch ended with calls ready
    time_point seen_empty_at_{};
    int stop_requests_ = 0;
    arrival_bound arrivals_{clock::now()};
    std::optional<time_point> armed_;
    time_point flushed_{};
    duration overload_waited_{};
    std::uint64_t overload_calls_ = 0;
    time_point overload_reported_{};
    std::set<std::pair<pid_t, int>> signalled_;
};

}  // namespace

int run_simulator(const options &options) {
    std::FILE *out = stderr;
    if (!options.log_path.empty()) {
        out = std::fopen(options.log_path.c_str(), "we");
        if (out == nullptr) {
            say("cannot open log " + options.log_path + ": " + tools::errno_message(errno));
            return cannot_run_status;
        }
    }
    if (!tools::become_subreaper() || !install_signal_handlers()) {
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
    event_log log(out, style, clock::now(), options.model.unit);
    const int status = run_loop(options, log, given ? static_cast<long>(*given) : -1).run();
    log.flush();
    if (out != stderr) std::fclose(out);
    return status;
}

}  // namespace sim
