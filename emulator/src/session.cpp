// The in-process host. Three threads besides the test's own:
//  - the target thread installs the trap-all filter on itself and runs jobs
//    (job_thread);
//  - the supervisor thread answers every call of the target and of the
//    threads it starts; it allocates nothing and takes no lock, since a
//    target may hold any lock (malloc's included) while it waits for an answer;
//  - the collector thread reads the records arriving at the driver ends, so
//    that no client blocks on a full socket (driver_ends).
// The faults decide the device's answers (fault_model), and every call of a
// job is written into the record (call_record).
#include "emulator/session.hpp"

#include "call_record.hpp"
#include "driver_ends.hpp"
#include "fault_model.hpp"
#include "job_thread.hpp"
#include "supervisor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <string_view>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// The supervisor keeps a pidfd of each thread it has seen.
bool is_pidfd(int fd) {
    char name[48];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    char target[32];
    const ssize_t length = readlink(name, target, sizeof target - 1);
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == "anon_inode:[pidfd]";
}

}  // namespace

class session_host final : public device_model {
public:
    explicit session_host(device_setup setup)
        : setup_(std::move(setup)),
          faults_(setup_.faults),
          ends_(setup_.collect_records),
          core_(*this, &record_, driver_ends::capacity, false, find_watchdogs(setup_.protect)) {}

    ~session_host() override { stop(); }

    void start();
    void submit(std::function<void()> job);
    job_outcome finish();
    bool wait_for_call(std::string_view prefix, std::chrono::milliseconds timeout) const {
        return record_.wait_for(prefix, jobs_.sequence(), timeout);
    }
    void signal_target(int sig) const { syscall(SYS_tgkill, getpid(), jobs_.tid(), sig); }
    pid_t target_tid() const { return jobs_.tid(); }
    driver_ends &ends() { return ends_; }

    // device_model, on the supervisor thread.
    node_status node() override { return setup_.node; }
    int accept_open(const open_request &request) override;
    void connected(const new_connection &connection) override { ends_.add(connection); }
    verdict device_write(const write_request &request) override { return faults_.write(request.length); }
    verdict device_other(const device_call &call) override { return faults_.other(call.call); }

private:
    void supervise();
    void stop();
    int count_descriptors() const;

    const device_setup setup_;
    fault_model faults_;
    call_record record_;
    driver_ends ends_;
    supervisor core_;
    job_thread jobs_;
    std::thread supervisor_thread_;
    int descriptors_before_ = 0;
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
    ends_.start();
    supervisor_thread_ = std::thread([this] { supervise(); });
    jobs_.start();
    if (const int listener = jobs_.wait_for_listener(); listener < 0) {
        stop();
        throw std::system_error(-listener, std::generic_category(), "installing the seccomp filter");
    }
}

void session_host::supervise() {
    const int listener = jobs_.wait_for_listener();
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

void session_host::stop() {
    ends_.end_every_connection();
    jobs_.stop();
    if (supervisor_thread_.joinable()) supervisor_thread_.join();
    ends_.stop();
    if (const int listener = jobs_.listener(); listener >= 0) close(listener);
}

void session_host::submit(std::function<void()> job) {
    jobs_.claim();
    descriptors_before_ = count_descriptors();
    record_.release_for_next_job();
    jobs_.hand_over(std::move(job));
}

job_outcome session_host::finish() {
    job_outcome outcome;
    outcome.error = jobs_.finish();
    outcome.calls = record_.calls();
    outcome.calls_dropped = record_.dropped();
    outcome.descriptors_before = descriptors_before_;
    outcome.descriptors_after = count_descriptors();
    return outcome;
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
        if (fd == own || fd == jobs_.listener() || ends_.owns(fd) || is_pidfd(fd)) continue;
        ++count;
    }
    closedir(directory);
    return count;
}

int session_host::accept_open(const open_request &) {
    if (const int refusal = faults_.open_refusal(); refusal != 0) return refusal;
    return setup_.exclusive && ends_.any_client_open() ? EBUSY : 0;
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
std::size_t session::connections() const { return host_->ends().count(); }
bool session::wait_for_call(std::string_view prefix, std::chrono::milliseconds timeout) {
    return host_->wait_for_call(prefix, timeout);
}
void session::signal_target(int sig) { host_->signal_target(sig); }
pid_t session::target_tid() const { return host_->target_tid(); }

driver_end session::driver(connection_id id) {
    const std::size_t opened = host_->ends().count();
    if (id == 0 || id > opened) {
        throw std::out_of_range("no connection #" + std::to_string(id) + " (" + std::to_string(opened) + " opened)");
    }
    return {host_->ends(), id};
}

}  // namespace revozavoz::emulator
