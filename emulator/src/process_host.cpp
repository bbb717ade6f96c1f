// The cross-process host. The child installs the filter, then hands the
// listener over without a trapped call: it dup3()s the listener onto its end
// of a pipe, so the parent sees end of file there and takes the listener with
// pidfd_getfd() from that descriptor number. Only then may the child exec.
#include "emulator/process_host.hpp"

#include "seccomp_listener.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// The cross-process core may grow its table; this many slots come first.
constexpr std::size_t initial_connections = 64;

// Threads whose process and handle are kept: each holds a descriptor, so at
// most a quarter of what may be open, and enough for a fleet of clients.
std::size_t known_threads() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, 4096);
}

struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
    pipe_pair() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read_end = ends[0];
        write_end = ends[1];
    }
    ~pipe_pair() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
};

// Reads a whole int, or reports end of file (false).
bool read_int(int fd, int &value) {
    for (;;) {
        const ssize_t got = read(fd, &value, sizeof value);
        if (got == sizeof value) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

[[noreturn]] void run_child(const std::vector<char *> &arguments, const filter_program &program,
                            const spawn_options &options, pid_t parent, pipe_pair &ready, pipe_pair &go,
                            pipe_pair &exec_error) {
    // Between fork and exec: system calls only, nothing that allocates.
    if (options.die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
    }
    if (options.new_process_group) setpgid(0, 0);
    close(ready.read_end);
    close(go.write_end);
    close(exec_error.read_end);
    const int listener = install_filter(program);
    if (listener < 0) {
        const int error = -listener;
        (void)!write(ready.write_end, &error, sizeof error);
        _exit(127);
    }
    // Replaces the pipe's end: the parent reads end of file.
    if (dup3(listener, ready.write_end, O_CLOEXEC) < 0) _exit(127);
    close(listener);
    char go_ahead;
    (void)!read(go.read_end, &go_ahead, 1);
    close(go.read_end);
    close(ready.write_end);
    execvp(arguments[0], arguments.data());
    const int error = errno;
    (void)!write(exec_error.write_end, &error, sizeof error);
    _exit(127);
}

}  // namespace

class process_host::core {
public:
    core(device_model &model, bool deliver_writes)
        : server(model, nullptr, initial_connections, true, deliver_writes, known_threads()) {}
    ~core() {
        if (listener >= 0) close(listener);
    }
    supervisor server;
    int listener = -1;
};

process_host::process_host(const std::vector<std::string> &argv, device_model &model, spawn_options options) {
    if (argv.empty()) throw std::invalid_argument("process_host: no program to run");
    if (const std::string &reason = unavailable_reason(); !reason.empty()) {
        throw std::runtime_error("emulator unavailable: " + reason);
    }
    std::vector<char *> arguments;
    arguments.reserve(argv.size() + 1);
    std::transform(argv.begin(), argv.end(), std::back_inserter(arguments),
                   [](const std::string &argument) { return const_cast<char *>(argument.c_str()); });
    arguments.push_back(nullptr);
    const filter_program program = build_filter(filter_scope::device_calls);
    core_ = std::make_unique<core>(model, options.deliver_writes);
    pipe_pair ready;
    pipe_pair go;
    pipe_pair exec_error;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) run_child(arguments, program, options, parent, ready, go, exec_error);
    pid_ = child;
    if (options.new_process_group) setpgid(child, child);
    const int listener_number = ready.write_end;
    ready.close_write();
    go.close_read();
    exec_error.close_write();

    int install_error = 0;
    if (read_int(ready.read_end, install_error)) {
        throw std::system_error(install_error, std::generic_category(), "installing the seccomp filter");
    }
    core_->listener = copy_target_descriptor(child, listener_number);
    const int take_error = errno;
    if (core_->listener < 0) {
        kill(child, SIGKILL);
        throw std::system_error(take_error, std::generic_category(), "taking the child's seccomp listener");
    }
    core_->server.attach(core_->listener);
    go.close_write();

    // The exec's outcome; a failing child's report is itself a trapped write.
    for (;;) {
        pollfd waiting[2] = {{exec_error.read_end, POLLIN, 0}, {core_->listener, POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if ((waiting[1].revents & POLLIN) != 0) core_->server.serve_one();
        if (waiting[0].revents != 0) {
            int exec_errno = 0;
            if (read_int(exec_error.read_end, exec_errno)) {
                throw exec_failure(exec_errno, argv[0] + ": " + std::generic_category().message(exec_errno));
            }
            return;
        }
    }
}

process_host::~process_host() = default;

pid_t process_host::pid() const { return pid_; }
int process_host::listener() const { return core_->listener; }

bool process_host::serve_one() { return core_->server.serve_one() == supervisor::outcome::answered; }

std::size_t process_host::serve_pending(std::size_t limit) { return core_->server.serve_pending(limit, true); }

void process_host::forget(connection_id id) { core_->server.forget(id); }

}  // namespace revozavoz::emulator
