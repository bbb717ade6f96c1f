// In-process host: code under test runs as jobs on a target thread whose
// every system call a supervisor thread answers, and records while a job runs.
//
//   emulator::device_setup setup;
//   setup.faults.push_back(emulator::fail_nth(emulator::op::write, 1, EBADF));
//   emulator::session session(setup);
//   auto result = session.run([] { return watchdog_init_start(0); });
//   // result.value, result.error (errno right after the job), result.calls:
//   //   "stat /dev/watchdog", "open /dev/watchdog O_RDWR|O_CLOEXEC",
//   //   "write device#1 \"init-start 0\"", "close device#1"
//   session.driver(1).records();   // {"init-start 0"}
//
// Calls are recorded in a normalised form:
//   stat|lstat PATH                      stat, lstat, newfstatat (AT_SYMLINK_NOFOLLOW: lstat)
//   fstat FD                             fstat, and newfstatat with AT_EMPTY_PATH and ""
//   statx PATH [AT_SYMLINK_NOFOLLOW]     statx
//   open PATH FLAGS                      open, openat, openat2, creat
//   ... at fd N                          suffix when a path is relative to a dirfd
//   write FD "BYTES"                     write, writev and the other write calls by name
//   read FD LENGTH
//   fcntl FD F_GETFL | F_SETFL FLAGS | CMD ARG
//   close FD
//   NAME                                 anything else (syscall N when unnamed)
// where FD is "device#K" for a descriptor of connection K and "fd N" otherwise.
// Bytes are escaped C-style (\" \\ \n \t \xNN); long writes are cut with "...".
// Calls of every thread the job starts are recorded, in the order they arrive.
// Built with ASan or TSan, futex, sched_yield and the mmap family go straight
// to the kernel and are not recorded: they are the sanitizer runtime's, and
// its locks are shared with the supervisor.
//
// Threads a job starts inherit the filter and are served too. They must end,
// and children a job forks must be reaped, before the session is destroyed:
// the supervisor serves until no filtered task is left. Assert on the test
// thread, after the job: a failing GoogleTest macro inside a job would add
// its own calls to the record.
#pragma once

#include "emulator/device.hpp"
#include "emulator/fault.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace revozavoz::emulator {

struct device_setup {
    node_status node;
    bool exclusive = false;  // a second open while a client end is open fails with EBUSY
    std::vector<fault> faults;
    // The session reads every driver end as records arrive, so that no
    // client blocks on a full socket. Off: records are read only when asked
    // for, and a client's socket can fill up (to see EAGAIN or a blocking write).
    bool collect_records = true;
    // Nodes to treat as real watchdogs besides the machine's own: an open
    // that reaches one fails with EACCES.
    std::vector<std::string> protect;
};

// errno is set to this before every job, so "left untouched" is visible.
inline constexpr int errno_before_job = 9999;

struct job_outcome {
    int error = 0;                   // errno right after the job, read on the target thread
    std::vector<std::string> calls;  // every call the job made, in order
    std::size_t calls_dropped = 0;   // calls beyond the record's capacity
    int descriptors_before = 0;      // open in the process, the emulator's own not counted
    int descriptors_after = 0;
};

template <class R>
struct job_result : job_outcome {
    R value{};
};
template <>
struct job_result<void> : job_outcome {};

class driver_ends;
class session_host;

// The driver's end of one connection, seen from the test. A light handle:
// the session keeps the connection and collects what arrives on it, so a
// client never blocks on a full socket.
class driver_end {
public:
    // Every record received so far, one per write, in order.
    std::vector<std::string> records() const;
    // Makes one event byte readable on the client's descriptor; false if it
    // could not be sent (the driver end is closed, or the socket is full).
    bool send_event(char byte = 'e') const;
    // Ends the driver's side: the client's reads then see end of file (its
    // writes still arrive, so that none fails with EPIPE and raises SIGPIPE).
    void close() const;
    // True once every client descriptor of this connection is closed.
    bool client_closed() const;
    int open_flags() const;
    pid_t opener() const;  // thread id of the caller of open
    connection_id id() const { return id_; }

private:
    friend class session;
    driver_end(driver_ends &ends, connection_id id) : ends_(&ends), id_(id) {}
    driver_ends *ends_;
    connection_id id_;
};

class session;

template <class R>
class pending_job {
public:
    // Waits for the job and returns what it did.
    job_result<R> get();

private:
    friend class session;
    pending_job(session &owner, std::shared_ptr<std::optional<R>> value) : owner_(&owner), value_(std::move(value)) {}
    session *owner_;
    std::shared_ptr<std::optional<R>> value_;
};

template <>
class pending_job<void> {
public:
    job_result<void> get();

private:
    friend class session;
    explicit pending_job(session &owner) : owner_(&owner) {}
    session *owner_;
};

class session {
public:
    // Starts the supervisor and the target thread. Throws std::runtime_error
    // with unavailable_reason() when the emulator cannot run here, and when
    // a real watchdog node is reachable (see watchdog_nodes.hpp): only the
    // cross-process host can cover one.
    explicit session(device_setup setup = {});
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // Runs job on the target thread and waits for it.
    template <class F>
    auto run(F &&job) {
        return start(std::forward<F>(job)).get();
    }

    // Starts job on the target thread and returns at once; one job at a time.
    template <class F>
    auto start(F &&job) {
        using R = std::invoke_result_t<F &>;
        if constexpr (std::is_void_v<R>) {
            submit(std::function<void()>(std::forward<F>(job)));
            return pending_job<void>(*this);
        } else {
            auto value = std::make_shared<std::optional<R>>();
            submit([value, job = std::forward<F>(job)]() mutable { value->emplace(job()); });
            return pending_job<R>(*this, value);
        }
    }

    // The driver end of connection id (1 for the first accepted open).
    // Throws std::out_of_range for a connection not opened yet.
    driver_end driver(connection_id id);
    std::size_t connections() const;

    // Waits until the running job has made a call that starts with prefix:
    // the moment to send an event or a signal to a blocked call.
    bool wait_for_call(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends sig to the target thread (to interrupt a blocking call).
    void signal_target(int sig);
    pid_t target_tid() const;

private:
    template <class R>
    friend class pending_job;
    void submit(std::function<void()> job);
    job_outcome finish();
    std::unique_ptr<session_host> host_;
};

template <class R>
job_result<R> pending_job<R>::get() {
    job_result<R> result;
    static_cast<job_outcome &>(result) = owner_->finish();
    result.value = std::move(**value_);
    return result;
}

inline job_result<void> pending_job<void>::get() {
    job_result<void> result;
    static_cast<job_outcome &>(result) = owner_->finish();
    return result;
}

}  // namespace revozavoz::emulator
