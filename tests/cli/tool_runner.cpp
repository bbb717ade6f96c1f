/*
 * Runs a program to its end and returns its exit status with what it wrote to standard output and
 * error, either by plain fork and exec or under the emulator's process_host with a
 * recording_driver as the device. Both ways point descriptors 1 and 2 of the test process at
 * memory files only while the child is started, then collect its wait status and read the files
 * back. The driver's maps fill while the host is being served, so tests read them after the run or
 * from the between callback.
 */
#include "tool_runner.hpp"

#include "emulator/process_host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli_test {

namespace {

namespace emu = revozavoz::emulator;

// A hang is a failure, not a wait: no test needs anything near this.
constexpr int give_up_ms = 20000;
// Also the step in which idle time is counted: the 1001st idle poll brings it to 20020, past
// give_up_ms.
constexpr int between_every_ms = 20;

std::vector<std::string> full_argv(const std::vector<std::string> &args) {
    std::vector<std::string> argv{REVOZAVOZ_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The child writes through a duplicate of this descriptor and so shares its offset, which stands
// at the end after the run. A plain read would find nothing there; pread starts at 0 and moves no
// offset.
std::string contents(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

// Death by SIGKILL (9) gives 137; a normal exit gives its own code, 0 to 255.
int decode(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// Standard output and error of the next child, captured in memory files.
class captured_output {
public:
    // Close-on-exec keeps these originals out of the program. dup2() does not copy the flag, so
    // descriptors 1 and 2 stay open across the exec.
    captured_output() : out_(memfd_create("stdout", MFD_CLOEXEC)), err_(memfd_create("stderr", MFD_CLOEXEC)) {}
    ~captured_output() {
        close(out_);
        close(err_);
    }
    // Points this process's 1 and 2 at the files while spawn() runs, so the
    // child inherits them.
    template <class Spawn>
    void around(Spawn spawn) {
        const int saved_out = dup(1), saved_err = dup(2);
        dup2(out_, 1);
        dup2(err_, 2);
        // Descriptors 1 and 2 are put back on a throw too, or the test's own later messages would
        // go into the memory files.
        try {
            spawn();
        } catch (...) {
            restore(saved_out, saved_err);
            throw;
        }
        restore(saved_out, saved_err);
    }
    void fill(tool_output &output) const {
        output.out = contents(out_);
        output.err = contents(err_);
    }

private:
    static void restore(int saved_out, int saved_err) {
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
    int out_, err_;
};

}  // namespace

// With bridge {"--name", "svc"} and steps {"exit", "0"} this gives: run --type=simple --name svc
// -- SD_NOTIFIER exit 0.
std::vector<std::string> notifier_run_args(std::vector<std::string> bridge, const std::vector<std::string> &steps) {
    bridge.insert(bridge.begin(), {"run", "--type=simple"});
    bridge.push_back("--");
    bridge.push_back(SD_NOTIFIER);
    bridge.insert(bridge.end(), steps.begin(), steps.end());
    return bridge;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int bound_datagram_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator; leaving the last byte of the zeroed address alone keeps the path
    // NUL-terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

tool_output run_tool(const std::vector<std::string> &args) { return run_program(full_argv(args)); }

tool_output run_program(const std::vector<std::string> &argv) {
    captured_output capture;
    pid_t child = -1;
    capture.around([&] {
        child = fork();
        if (child == 0) {
            // The extra null entry is the end mark that execvp() needs.
            std::vector<char *> pointers(argv.size() + 1, nullptr);
            std::transform(argv.begin(), argv.end(), pointers.begin(),
                           [](const std::string &a) { return const_cast<char *>(a.c_str()); });
            execvp(pointers[0], pointers.data());
            // Not exit(): the child is a copy of the test process and must not flush its buffers
            // or run its exit handlers. A failed exec thus shows as status 127, not as an
            // exception.
            _exit(127);
        }
    });
    tool_output output;
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child) throw std::runtime_error("cannot run the tool");
    output.status = decode(wait_status);
    capture.fill(output);
    return output;
}

recording_driver::~recording_driver() {
    for (const auto &[id, fd] : driver_ends_) close(fd);
}

int recording_driver::accept_open(const emu::open_request &) {
    ++opens_asked;
    return refuse_open;
}

void recording_driver::connected(const emu::new_connection &connection) {
    driver_ends_[connection.id] = connection.driver_end;
    // The bare lookup makes an empty entry, so a connection that never writes still counts in
    // records.
    records[connection.id];
}

emu::verdict recording_driver::device_write(const emu::write_request &request) {
    // The count runs over all connections and rises before the comparison, so 1 fails the first
    // write and the default 0 leaves them alone. A failed write is not recorded.
    if (++writes_ == failing_write) return emu::verdict::fail(write_error);
    records[request.connection].emplace_back(reinterpret_cast<const char *>(request.bytes.data()),
                                             request.bytes.size());
    return emu::verdict::proceed();
}

// Never blocks. An unknown id gives false, so true also proves that the connection was made.
bool recording_driver::client_closed(unsigned id) const {
    const auto found = driver_ends_.find(id);
    if (found == driver_ends_.end()) return false;
    // Drain what the client wrote; end of file once every copy is closed.
    char buffer[4096];
    for (;;) {
        pollfd p{found->second, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return false;
        if (p.revents & POLLHUP) return true;
        if (recv(found->second, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
}

scoped_environment::scoped_environment(const std::map<std::string, const char *> &changes) {
    for (const auto &[name, value] : changes) {
        const char *old = getenv(name.c_str());
        // Copied before the change, since setenv() may invalidate the pointer. nullopt marks a
        // variable that was unset, as distinct from an empty one.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
}

scoped_environment::~scoped_environment() {
    for (const auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

tool_output run_tool_on_device(const std::vector<std::string> &args, recording_driver &driver,
                               const std::function<void()> &between) {
    device_run run;
    // Wrapped only when set: a lambda around an empty function would look callable and throw when
    // called.
    if (between) run.between = [&](pid_t) { between(); };
    return run_tool_on_device(args, driver, run);
}

tool_output run_tool_on_device(const std::vector<std::string> &args, recording_driver &driver, const device_run &run) {
    const std::vector<std::string> argv = full_argv(args);
    captured_output capture;
    std::unique_ptr<emu::process_host> host;
    emu::spawn_options spawn;
    spawn.new_process_group = run.own_process_group;
    capture.around([&] {
        int unread[2] = {-1, -1};
        if (run.broken_stderr && pipe2(unread, O_CLOEXEC) == 0) {
            // With the read end closed, the tool's writes to descriptor 2 raise SIGPIPE or fail
            // with EPIPE. around() puts the test's own descriptor 2 back afterwards.
            close(unread[0]);
            dup2(unread[1], 2);
            close(unread[1]);
        }
        host = std::make_unique<emu::process_host>(argv, driver, spawn);
    });
    const auto &between = run.between;

    int waited_ms = 0;
    int wait_status = 0;
    bool reaped = false;
    for (;;) {
        pollfd p{host->ready(), POLLIN, 0};
        const int ready = poll(&p, 1, between_every_ms);
        if (ready < 0 && errno != EINTR) throw std::runtime_error("poll on the listener failed");
        if (ready > 0 && (p.revents & POLLIN) && host->serve(1).hung_up) break;
        // Older kernels (6.1 among them) release the filter only when its
        // last task is reaped: no POLLHUP while the tool is a zombie.
        if (const std::optional<int> ended = reaped ? std::nullopt : host->reap(false)) {
            wait_status = *ended;
            reaped = true;
        }
        // After the reap, requests still waiting are served first; the loop ends at the first turn
        // with nothing to read.
        if (reaped && !(ready > 0 && (p.revents & POLLIN))) break;
        if (ready == 0) {
            // Only turns without a request count, so a busy tool neither nears the limit nor has
            // between() called.
            waited_ms += between_every_ms;
            if (between) between(host->program_pid());
            if (waited_ms > give_up_ms) {
                kill(host->pid(), SIGKILL);
                break;
            }
        }
    }
    tool_output output;
    // A hang-up or the kill above can end the loop before a status was collected.
    if (!reaped) wait_status = host->reap(true).value_or(wait_status);
    output.status = decode(wait_status);
    capture.fill(output);
    return output;
}

}  // namespace cli_test
