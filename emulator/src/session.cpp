// The in-process host. Three threads besides the test's own:
//  - the target thread installs the trap-all filter on itself and runs jobs;
//  - the supervisor thread answers every call of the target and of the
//    threads it starts; it allocates nothing and takes no lock, since a
//    target may hold any lock (malloc's included) while it waits for an answer;
//  - the collector thread reads the records arriving at the driver ends, so
//    that no client blocks on a full socket.
#include "emulator/session.hpp"

#include "seccomp_listener.hpp"
#include "supervisor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

constexpr std::size_t record_capacity = 8192;
constexpr std::size_t record_length = 512;
constexpr std::size_t connection_capacity = 1024;
constexpr std::size_t largest_record = 65536;
constexpr int listener_not_ready = INT32_MIN;

struct connection_slot {
    // Set by the supervisor before the connection count is published.
    int driver_fd = -1;
    int flags = 0;
    pid_t tid = 0;
    std::atomic<bool> client_closed{false};
    std::atomic<bool> driver_closed{false};
    std::vector<std::string> records;  // under session_host::records_mutex_
};

// The supervisor keeps a pidfd of each thread it has seen.
bool is_pidfd(int fd) {
    char name[48];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    char target[32];
    const ssize_t length = readlink(name, target, sizeof target - 1);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == "anon_inode:[pidfd]";
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// Reads what has arrived at a driver end; under records_mutex_.
void drain(connection_slot &s) {
    if (s.client_closed.load()) return;
    std::vector<char> buffer(largest_record);
    for (;;) {
        const ssize_t got = recv(s.driver_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // A client that closes with an event byte unread leaves ECONNRESET
        // here, reported once and ahead of the records still queued.
        if (got < 0 && (errno == ECONNRESET || errno == EINTR)) continue;
        if (got < 0) return;
        if (got == 0) {
            // End of file, or an empty record while the client is still there.
            pollfd state{s.driver_fd, POLLRDHUP, 0};
            if (poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0) {
                s.client_closed.store(true);
                return;
            }
        }
        s.records.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

class session_host final : public device_model, public call_recorder {
public:
    explicit session_host(device_setup setup)
        : setup_(std::move(setup)),
          slots_(std::make_unique<connection_slot[]>(connection_capacity)),
          lines_(std::make_unique<char[]>(record_capacity * record_length)),
          core_(*this, this, connection_capacity, false, find_watchdogs(setup_.protect)) {}

    ~session_host() override { stop(); }

    void start();
    void submit(std::function<void()> job);
    job_outcome finish();
    bool wait_for_call(std::string_view prefix, std::chrono::milliseconds timeout);
    void signal_target(int sig) const { syscall(SYS_tgkill, getpid(), target_tid_.load(), sig); }
    pid_t target_tid() const { return target_tid_.load(); }
    std::size_t connections() const { return connection_count_.load(std::memory_order_acquire); }

    std::vector<std::string> records(connection_id id);
    bool send_event(connection_id id, char byte);
    void close_driver(connection_id id);
    bool client_closed(connection_id id);
    connection_slot &slot(connection_id id) { return slots_[id - 1]; }

    // device_model, on the supervisor thread.
    node_status node() override { return setup_.node; }
    int accept_open(const open_request &request) override;
    void connected(const new_connection &connection) override;
    verdict device_write(const write_request &request) override;
    verdict device_other(const device_call &call) override;

    // call_recorder, on the supervisor thread.
    bool recording() const override { return recording_; }
    void record(const call_facts &call) override;
    void marker(bool begin, std::uint64_t sequence) override;

private:
    void run_target();
    void supervise();
    void collect(std::vector<pollfd> watched, std::vector<connection_id> ids);
    void stop();
    const fault *fault_due(op call);
    int count_descriptors() const;
    char *line(std::size_t index) { return lines_.get() + index * record_length; }

    const device_setup setup_;
    unsigned fault_counts_[6] = {};
    std::unique_ptr<connection_slot[]> slots_;
    std::atomic<std::size_t> connection_count_{0};

    std::unique_ptr<char[]> lines_;
    std::atomic<std::size_t> line_count_{0};
    std::atomic<std::size_t> lines_dropped_{0};
    bool recording_ = false;
    std::atomic<std::uint64_t> recording_sequence_{0};
    // Released by the test thread once it has read the last job's lines and
    // acquired by the supervisor before it writes the next job's: the edge
    // between them runs through a system call, which no sanitizer sees.
    std::atomic<std::uint64_t> submitted_sequence_{0};

    supervisor core_;
    std::atomic<int> listener_{listener_not_ready};
    std::atomic<pid_t> target_tid_{0};
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread supervisor_thread_;
    std::thread collector_thread_;
    std::thread target_thread_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_changed_;
    std::function<void()> job_;
    bool job_ready_ = false;
    bool job_done_ = false;
    bool job_active_ = false;
    bool quit_ = false;
    int job_error_ = 0;
    std::exception_ptr job_exception_;
    std::uint64_t job_sequence_ = 0;
    int descriptors_before_ = 0;

    std::mutex records_mutex_;
};

void session_host::start() {
    // No mount namespace can be made for one thread of a running process, so
    // nothing would keep an open whose path changes under the decision from
    // a real node: where one exists, no session runs.
    for (const watchdog_node &real : core_.guard().nodes()) {
        if (real.device && !real.named) {
            throw std::runtime_error("a real watchdog is reachable at " + real.path + " (" + real.reason +
                                     "); an in-process session cannot cover it: run where it is covered");
        }
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    supervisor_thread_ = std::thread([this] { supervise(); });
    // Its poll set is made here, before it runs: with collect_records off the
    // collector then never allocates, not even while a test refuses every
    // allocation of the process.
    collector_thread_ =
        std::thread([this, watched = std::vector<pollfd>(1), ids = std::vector<connection_id>(1)]() mutable {
            collect(std::move(watched), std::move(ids));
        });
    target_thread_ = std::thread([this] { run_target(); });
    int listener;
    while ((listener = listener_.load(std::memory_order_acquire)) == listener_not_ready) pause_briefly();
    if (listener < 0) {
        stop();
        throw std::system_error(-listener, std::generic_category(), "installing the seccomp filter");
    }
}

void session_host::run_target() {
    target_tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
    const int listener = install_filter(build_filter(filter_scope::every_call));
    listener_.store(listener, std::memory_order_release);
    if (listener < 0) return;
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
        jobs_changed_.wait(lock, [this] { return job_ready_ || quit_; });
        if (!job_ready_) break;
        std::function<void()> job = std::move(job_);
        job_ready_ = false;
        // A register's worth: a 64-bit variadic argument would take two
        // registers on a 32-bit target, and the kernel would see neither.
        const auto sequence = static_cast<unsigned long>(job_sequence_);
        lock.unlock();
        std::exception_ptr failure;
        errno = errno_before_job;
        syscall(SYS_ioctl, -1, marker_begin, sequence);
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        const int error = errno;
        syscall(SYS_ioctl, -1, marker_end, sequence);
        job = nullptr;
        lock.lock();
        job_error_ = error;
        job_exception_ = failure;
        job_done_ = true;
        jobs_changed_.notify_all();
    }
}

void session_host::supervise() {
    int listener;
    while ((listener = listener_.load(std::memory_order_acquire)) == listener_not_ready) pause_briefly();
    if (listener < 0) return;
    core_.attach(listener);
    void (*const hook)(bool) = supervisor_thread_hook.load();
    if (hook != nullptr) hook(true);
    // Until every filtered thread has gone, not until a join: a thread the
    // job started may still be running.
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((ready.revents & POLLIN) != 0) {
            core_.serve_pending(SIZE_MAX, true);
        } else if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            break;
        }
    }
    if (hook != nullptr) hook(false);
}

void session_host::collect(std::vector<pollfd> watched, std::vector<connection_id> ids) {
    for (;;) {
        watched.assign(1, pollfd{wake_fd_, POLLIN, 0});
        ids.assign(1, 0);
        const std::size_t count = setup_.collect_records ? connections() : 0;
        for (connection_id id = 1; id <= count; ++id) {
            const connection_slot &s = slot(id);
            if (s.client_closed.load()) continue;
            watched.push_back({s.driver_fd, POLLIN, 0});
            ids.push_back(id);
        }
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
        if ((watched[0].revents & POLLIN) != 0) {
            std::uint64_t ignored;
            (void)!read(wake_fd_, &ignored, sizeof ignored);
            if (stopping_.load()) return;
        }
        std::lock_guard lock(records_mutex_);
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents != 0) drain(slot(ids[i]));
        }
    }
}

void session_host::stop() {
    // Whatever a job still waits for on the device ends now: reads see end
    // of file, and a write blocked on a full socket gets room.
    for (connection_id id = 1; id <= connections(); ++id) {
        close_driver(id);
        records(id);
    }
    {
        std::lock_guard lock(jobs_mutex_);
        quit_ = true;
        jobs_changed_.notify_all();
    }
    if (target_thread_.joinable()) target_thread_.join();
    if (supervisor_thread_.joinable()) supervisor_thread_.join();
    stopping_.store(true);
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
    if (collector_thread_.joinable()) collector_thread_.join();
    for (connection_id id = 1; id <= connections(); ++id) close(slot(id).driver_fd);
    connection_count_.store(0);
    const int listener = listener_.load();
    if (listener >= 0) close(listener);
    listener_.store(-1);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
}

void session_host::submit(std::function<void()> job) {
    std::lock_guard lock(jobs_mutex_);
    if (job_active_) throw std::logic_error("emulator::session runs one job at a time");
    descriptors_before_ = count_descriptors();
    job_ = std::move(job);
    ++job_sequence_;
    submitted_sequence_.store(job_sequence_, std::memory_order_release);
    job_ready_ = true;
    job_done_ = false;
    job_active_ = true;
    jobs_changed_.notify_all();
}

job_outcome session_host::finish() {
    std::unique_lock lock(jobs_mutex_);
    jobs_changed_.wait(lock, [this] { return job_done_; });
    job_active_ = false;
    job_outcome outcome;
    outcome.error = job_error_;
    const std::size_t count = line_count_.load(std::memory_order_acquire);
    outcome.calls.reserve(count);
    for (std::size_t i = 0; i < count; ++i) outcome.calls.emplace_back(line(i));
    outcome.calls_dropped = lines_dropped_.load(std::memory_order_acquire);
    outcome.descriptors_before = descriptors_before_;
    outcome.descriptors_after = count_descriptors();
    if (job_exception_) std::rethrow_exception(std::exchange(job_exception_, nullptr));
    return outcome;
}

bool session_host::wait_for_call(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // As the markers carry it: a machine word.
    const auto sequence = static_cast<std::uint64_t>(static_cast<unsigned long>(job_sequence_));
    std::size_t checked = 0;
    do {
        if (recording_sequence_.load(std::memory_order_acquire) == sequence) {
            const std::size_t count = line_count_.load(std::memory_order_acquire);
            for (; checked < count; ++checked) {
                if (std::string_view(line(checked)).starts_with(prefix)) return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int session_host::count_descriptors() const {
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    const int own = dirfd(directory);
    // A stream of its own: readdir's state is this call's alone.
    while (const dirent *entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
        if (entry->d_name[0] == '.') continue;
        const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        if (fd == own || fd == wake_fd_ || fd == listener_.load() || is_pidfd(fd)) continue;
        bool driver = false;
        for (connection_id id = 1; id <= connections() && !driver; ++id) driver = slots_[id - 1].driver_fd == fd;
        if (!driver) ++count;
    }
    closedir(directory);
    return count;
}

std::vector<std::string> session_host::records(connection_id id) {
    std::lock_guard lock(records_mutex_);
    drain(slot(id));
    return slot(id).records;
}

bool session_host::send_event(connection_id id, char byte) {
    const connection_slot &s = slot(id);
    if (s.driver_closed.load()) return false;
    return send(s.driver_fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

void session_host::close_driver(connection_id id) {
    std::lock_guard lock(records_mutex_);
    connection_slot &s = slot(id);
    if (s.driver_closed.exchange(true)) return;
    // The client's reads see end of file; its writes still arrive, as they
    // would at a driver, instead of failing with EPIPE and raising SIGPIPE.
    shutdown(s.driver_fd, SHUT_WR);
}

bool session_host::client_closed(connection_id id) {
    std::lock_guard lock(records_mutex_);
    drain(slot(id));
    return slot(id).client_closed.load();
}

const fault *session_host::fault_due(op call) {
    const unsigned count = ++fault_counts_[static_cast<int>(call)];
    const auto found = std::find_if(setup_.faults.begin(), setup_.faults.end(), [&](const fault &f) {
        return f.call == call && (f.occurrence == 0 || f.occurrence == count);
    });
    return found != setup_.faults.end() ? &*found : nullptr;
}

int session_host::accept_open(const open_request &) {
    if (const fault *f = fault_due(op::open); f != nullptr && f->error != 0) return f->error;
    if (setup_.exclusive) {
        for (connection_id id = 1; id <= connections(); ++id) {
            const connection_slot &s = slot(id);
            if (s.client_closed.load()) continue;
            pollfd state{s.driver_fd, POLLRDHUP, 0};
            if (poll(&state, 1, 0) == 0) return EBUSY;
        }
    }
    return 0;
}

void session_host::connected(const new_connection &connection) {
    if (connection.id > connection_capacity) {
        close(connection.driver_end);
        return;
    }
    connection_slot &s = slot(connection.id);
    s.driver_fd = connection.driver_end;
    s.flags = connection.flags;
    s.tid = connection.tid;
    connection_count_.store(connection.id, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

verdict session_host::device_write(const write_request &request) {
    const fault *f = fault_due(op::write);
    if (f == nullptr) return verdict::proceed();
    if (f->error != 0) return verdict::fail(f->error);
    if (f->short_by == 0) return verdict::proceed();
    return verdict::short_write(request.length > f->short_by ? request.length - f->short_by : 0);
}

verdict session_host::device_other(const device_call &call) {
    const fault *f = fault_due(call.call);
    return f != nullptr && f->error != 0 ? verdict::fail(f->error) : verdict::proceed();
}

void session_host::record(const call_facts &call) {
    const std::size_t index = line_count_.load(std::memory_order_relaxed);
    if (index >= record_capacity) {
        lines_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    format_call(call, line(index), record_length);
    line_count_.store(index + 1, std::memory_order_release);
}

void session_host::marker(bool begin, std::uint64_t sequence) {
    recording_ = begin;
    if (begin) {
        (void)submitted_sequence_.load(std::memory_order_acquire);
        line_count_.store(0, std::memory_order_relaxed);
        lines_dropped_.store(0, std::memory_order_relaxed);
        recording_sequence_.store(sequence, std::memory_order_release);
    }
}

session::session(device_setup setup) {
    if (const std::string &reason = unavailable_reason(); !reason.empty()) {
        throw std::runtime_error("emulator unavailable: " + reason);
    }
    host_ = std::make_unique<session_host>(std::move(setup));
    host_->start();
}

session::~session() = default;

void session::submit(std::function<void()> job) { host_->submit(std::move(job)); }
job_outcome session::finish() { return host_->finish(); }
std::size_t session::connections() const { return host_->connections(); }
bool session::wait_for_call(std::string_view prefix, std::chrono::milliseconds timeout) {
    return host_->wait_for_call(prefix, timeout);
}
void session::signal_target(int sig) { host_->signal_target(sig); }
pid_t session::target_tid() const { return host_->target_tid(); }

driver_end session::driver(connection_id id) {
    if (id == 0 || id > host_->connections()) {
        throw std::out_of_range("no connection #" + std::to_string(id) + " (" + std::to_string(host_->connections()) +
                                " opened)");
    }
    return {*host_, id};
}

std::vector<std::string> driver_end::records() const { return host_->records(id_); }
bool driver_end::send_event(char byte) const { return host_->send_event(id_, byte); }
void driver_end::close() const { host_->close_driver(id_); }
bool driver_end::client_closed() const { return host_->client_closed(id_); }
int driver_end::open_flags() const { return host_->slot(id_).flags; }
pid_t driver_end::opener() const { return host_->slot(id_).tid; }

}  // namespace revozavoz::emulator
