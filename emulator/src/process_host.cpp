// The cross-process host. The child installs the filter, then hands the
// listener over without a trapped call: it dup3()s the listener onto its end
// of a pipe, so the parent sees end of file there and takes the listener with
// pidfd_getfd() from that descriptor number. Only then may the child exec.
#include "emulator/process_host.hpp"

#include "device_policy.hpp"
#include "inherited_descriptors.hpp"
#include "receiving_thread.hpp"
#include "seccomp_listener.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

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

// Directories the child may cover for a moment with the tmpfs that holds
// the placeholders, in its own namespace only.
constexpr const char *scratch_candidates[] = {"/tmp", "/run", "/mnt", "/var/tmp", "/media", "/srv", "/opt", "/root"};

// What the child does to mask the real nodes, made before the fork so that
// the child only makes system calls.
struct mask_plan {
    bool wanted = false;
    bool as_root = false;
    std::string uid_map, gid_map;
    std::string scratch;
    std::vector<std::string> placeholders;
    std::vector<const char *> targets;
};

bool covers(const std::string &directory, const std::string &path) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

mask_plan plan_masks(const std::vector<watchdog_node> &nodes) {
    mask_plan plan;
    plan.as_root = geteuid() == 0;
    plan.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
    plan.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
    if (nodes.empty()) return plan;
    plan.wanted = true;
    for (const char *candidate : scratch_candidates) {
        struct stat status {};
        if (stat(candidate, &status) != 0 || !S_ISDIR(status.st_mode)) continue;
        if (std::any_of(nodes.begin(), nodes.end(), [&](const watchdog_node &n) { return covers(candidate, n.path); }))
            continue;
        plan.scratch = candidate;
        break;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        plan.placeholders.push_back(plan.scratch + "/" + std::to_string(i));
        plan.targets.push_back(nodes[i].path.c_str());
    }
    return plan;
}

bool write_file(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// How the child reports a failure before exec; with an init between,
// the program first says who it is (started, its pid in error).
enum class child_stage : int { filter = 1, namespace_ = 2, cover = 3, cgroup = 4, started = 5, proc = 6 };
struct child_failure {
    child_stage stage;
    int error;
};

// The tree gets a mount and a pid namespace, and without root a user
// namespace too: the child is pid 1 there, and when it dies the kernel
// kills the rest. Raw clone, like fork without glibc's bookkeeping: the
// child makes system calls only.
pid_t clone_own_init(bool as_root) {
    const unsigned long user = as_root ? 0 : CLONE_NEWUSER;
    return static_cast<pid_t>(syscall(SYS_clone, user | CLONE_NEWNS | CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
}

constexpr unsigned long quiet = MS_NOSUID | MS_NODEV | MS_NOEXEC;

child_failure map_own_ids(const mask_plan &plan) {
    if (plan.as_root) return {child_stage::namespace_, 0};
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", plan.uid_map) ||
        !write_file("/proc/self/gid_map", plan.gid_map))
        return {child_stage::namespace_, errno};
    return {child_stage::namespace_, 0};
}

// A /proc that names only the tree: the host's would let it reach the
// memory of processes outside (ptrace, /proc/PID/mem) that share a user.
// Nothing mounted here may show outside.
child_failure mount_own_proc() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return {child_stage::namespace_, errno};
    if (mount("proc", "/proc", "proc", quiet, nullptr) != 0) return {child_stage::proc, errno};
    return {child_stage::proc, 0};
}

// In the init, in the tree's private mount namespace: every node covered.
child_failure mask_nodes(const mask_plan &plan) {
    if (plan.scratch.empty()) return {child_stage::cover, ENOENT};
    if (mount("revozavoz-sim", plan.scratch.c_str(), "tmpfs", quiet, "mode=0700") != 0) {
        return {child_stage::cover, errno};
    }
    int error = 0;
    for (std::size_t i = 0; i < plan.targets.size() && error == 0; ++i) {
        const char *placeholder = plan.placeholders[i].c_str();
        const int file = open(placeholder, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (file < 0 || close(file) != 0 || mount(placeholder, plan.targets[i], nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, plan.targets[i], nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | quiet, nullptr) != 0) {
            error = errno;
        }
    }
    umount2(plan.scratch.c_str(), MNT_DETACH);
    return {child_stage::cover, error};
}

// Reads a whole value, or reports end of file (false).
template <class T>
bool read_whole(int fd, T &value) {
    for (;;) {
        const ssize_t got = read(fd, &value, sizeof value);
        if (got == sizeof value) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

void report(const pipe_pair &ready, child_failure failure) { (void)!write(ready.write_end, &failure, sizeof failure); }

// The program's half: filter, hand-over, exec.
[[noreturn]] void run_program(const std::vector<char *> &arguments, const filter_program &program,
                              const spawn_options &options, pipe_pair &ready, pipe_pair &go, pipe_pair &exec_error) {
    if (options.open_files >= 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(options.open_files);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int listener = install_filter(program);
    if (listener < 0) {
        report(ready, {child_stage::filter, -listener});
        _exit(127);
    }
    // Replaces the pipe's end: the parent reads end of file.
    if (dup3(listener, ready.write_end, O_CLOEXEC) < 0) _exit(127);
    close(listener);
    // End of file instead of the go-ahead: the parent has gone.
    char go_ahead;
    if (read(go.read_end, &go_ahead, 1) != 1) _exit(127);
    close(go.read_end);
    close(ready.write_end);
    execvp(arguments[0], arguments.data());
    const int error = errno;
    (void)!write(exec_error.write_end, &error, sizeof error);
    _exit(127);
}

// Signals this process catches would be caught in a child that never
// execs too, and written to its pipes: left at their defaults, which pid 1
// ignores unless SIGKILL comes from outside. Ignored ones stay ignored, as
// an exec keeps them.
void default_caught_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(sig, &plain, nullptr);
    }
}

// pid 1 of the tree's namespace: forks the program (pid 2), passes its wait
// status on, and reaps orphans until none is left. It dies with the parent
// (the death signal), and the kernel then kills everything in the namespace.
[[noreturn]] void run_init(const std::vector<char *> &arguments, const filter_program &program,
                           const spawn_options &options, const mask_plan &masks, const device_fence *fence,
                           pipe_pair &ready, pipe_pair &go, pipe_pair &exec_error, pipe_pair &status) {
    if (fence != nullptr) {
        if (const int error = fence->join_tree(); error != 0) {
            report(ready, {child_stage::cgroup, error});
            _exit(127);
        }
    }
    default_caught_signals();
    // A parent gone before this is seen by the program, as end of file on go.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 1);  // inherited by the program, examined from the parent
    close(ready.read_end);
    close(go.write_end);
    close(exec_error.read_end);
    status.close_read();
    child_failure failure = map_own_ids(masks);
    // The host's, where ours cannot be had: the program reads its own pid
    // there before it execs.
    const int host_proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (failure.error == 0) failure = mount_own_proc();
    // A user namespace may be refused a procfs that would show more than
    // the one it has (a container's masked /proc): without a node to cover
    // that leaves only this user's own processes in reach, so say it and go on.
    if (failure.stage == child_stage::proc && failure.error != 0 && !masks.as_root && !masks.wanted) {
        constexpr char warning[] = "revozavoz-sim: the tree sees the host's /proc (no /proc of its own here)\n";
        (void)!write(STDERR_FILENO, warning, sizeof warning - 1);
        failure.error = 0;
    }
    if (failure.error == 0 && masks.wanted) failure = mask_nodes(masks);
    if (failure.error != 0 || host_proc < 0) {
        report(ready, failure.error != 0 ? failure : child_failure{child_stage::proc, errno});
        _exit(127);
    }
    const auto child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (child < 0) {
        report(ready, {child_stage::namespace_, errno});
        _exit(127);
    }
    if (child == 0) {
        close(status.write_end);
        // The program leads it, so that outside its group is named by the program's pid.
        if (options.new_process_group) setpgid(0, 0);
        // The host's /proc, mounted in the parent's pid namespace: "self"
        // is this process's pid as the parent sees it.
        char self[32] = {};
        if (readlinkat(host_proc, "self", self, sizeof self - 1) <= 0) {
            report(ready, {child_stage::namespace_, errno});
            _exit(127);
        }
        close(host_proc);
        int pid = 0;
        std::from_chars(self, self + std::strlen(self), pid);
        report(ready, {child_stage::started, pid});
        run_program(arguments, program, options, ready, go, exec_error);
    }
    prctl(PR_SET_DUMPABLE, 0);
    close(ready.write_end);
    close(go.read_end);
    close(exec_error.write_end);
    // Nothing else of the parent's is held open here.
    syscall(SYS_close_range, 0U, static_cast<unsigned>(status.write_end) - 1, 0U);
    syscall(SYS_close_range, static_cast<unsigned>(status.write_end) + 1, ~0U, 0U);
    // Ends as the program did, as near as an exit can say it, for an
    // owner that only reaps.
    int program_ended = 0;
    for (;;) {
        int wait_status = 0;
        const pid_t ended = waitpid(-1, &wait_status, 0);
        if (ended == child) {
            program_ended = wait_status;
            (void)!write(status.write_end, &wait_status, sizeof wait_status);
        }
        if (ended < 0 && errno == ECHILD)
            _exit(WIFEXITED(program_ended) ? WEXITSTATUS(program_ended) : 128 + WTERMSIG(program_ended));
    }
}

// Without root, where no namespaces can be had and no node needs a cover.
[[noreturn]] void run_child(const std::vector<char *> &arguments, const filter_program &program,
                            const spawn_options &options, pid_t parent, pipe_pair &ready, pipe_pair &go,
                            pipe_pair &exec_error) {
    // Between fork and exec: system calls only, nothing that allocates.
    // Until exec we are examined from the parent, which is not dumpable.
    prctl(PR_SET_DUMPABLE, 1);
    if (options.die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
    }
    if (options.new_process_group) setpgid(0, 0);
    close(ready.read_end);
    close(go.write_end);
    close(exec_error.read_end);
    run_program(arguments, program, options, ready, go, exec_error);
}

std::string unmaskable(const std::vector<watchdog_node> &nodes, const mask_plan &masks, const child_failure &failure) {
    const std::string error = std::string(" (") + std::strerror(failure.error) + ")";
    const bool no_proc = failure.stage == child_stage::proc;
    if (nodes.empty() || (no_proc && masks.as_root)) {
        return std::string("the tree cannot have ") + (no_proc ? "a /proc" : "namespaces") + " of its own" + error +
               "; refusing to run";
    }
    const watchdog_node &node = nodes.front();
    std::string why;
    if (no_proc) {
        why = "the tree cannot have a /proc of its own" + error;
    } else if (masks.scratch.empty()) {
        why = "no directory to hold the covers";
    } else if (failure.stage == child_stage::cover) {
        why = "covering it failed" + error;
    } else if (masks.as_root) {
        why = "no private mount namespace" + error;
    } else {
        why = "not root, and no user namespace" + error;
    }
    return "a real watchdog is reachable at " + node.path + " (" + node.reason + ") and cannot be masked: " + why +
           "; refusing to run";
}

// Without root there is no kernel deny list: a node this user may open
// could be reached by a route around the placeholders. Its owner may make
// it writable (through a directory opened outside the covers), so owning
// one is as good as being allowed to open it.
void refuse_nodes_we_may_open(const std::vector<watchdog_node> &nodes) {
    for (const watchdog_node &node : nodes) {
        if (!node.device) continue;
        struct stat status {};
        if (stat(node.path.c_str(), &status) != 0) {
            throw std::runtime_error("cannot examine the real watchdog at " + node.path + ": " + std::strerror(errno) +
                                     "; refusing to run");
        }
        const bool owned = status.st_uid == geteuid();
        if (!owned && faccessat(AT_FDCWD, node.path.c_str(), R_OK, AT_EACCESS) != 0 &&
            faccessat(AT_FDCWD, node.path.c_str(), W_OK, AT_EACCESS) != 0)
            continue;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        throw std::runtime_error("this user " + std::string(owned ? "owns" : "may open") + " the real watchdog at " +
                                 node.path + (owned ? "" : " itself") + " (mode " + mode + ", owner " +
                                 std::to_string(status.st_uid) + ", group " + std::to_string(status.st_gid) +
                                 "), and without root no kernel deny list keeps it out; refusing to run");
    }
}

}  // namespace

class process_host::core {
public:
    core(device_model &model, const spawn_options &options, watchdog_set watchdogs)
        : server(model, nullptr, initial_connections, true, std::move(watchdogs), options.deliver_writes,
                 known_threads()) {}
    ~core() {
        receiver.reset();  // before the listener it polls is closed
        if (listener >= 0) close(listener);
        if (program_handle >= 0) close(program_handle);
        if (status_report >= 0) close(status_report);
    }
    std::optional<device_fence> fence;  // as root; the last to go
    supervisor server;
    int listener = -1;
    int program_handle = -1;                     // a pidfd
    int status_report = -1;                      // with an init between: its pipe
    std::unique_ptr<receiving_thread> receiver;  // made when first wanted

    // Each placeholder, seen through the child's own root: a node that shows
    // itself there is not covered.
    void learn_placeholders(pid_t child, const std::vector<watchdog_node> &nodes) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const std::string seen = "/proc/" + std::to_string(child) + "/root" + nodes[i].path;
            struct stat status {};
            if (lstat(seen.c_str(), &status) != 0 || file_identity{status.st_dev, status.st_ino} == nodes[i].identity) {
                throw std::runtime_error("the real watchdog at " + nodes[i].path + " is not covered; refusing to run");
            }
            server.guard().add_placeholder(i, {status.st_dev, status.st_ino});
        }
    }
};

process_host::process_host(const std::vector<std::string> &argv, device_model &model, const spawn_options &options) {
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
    // Nothing in the tree may ptrace us, or read our memory.
    prctl(PR_SET_DUMPABLE, 0);
    watchdog_set watchdogs = find_watchdogs(options.protect);
    const std::vector<denied_device> denied = machine_deny_list(watchdogs);
    if (const std::string hazard = inherited_hazard(denied); !hazard.empty()) throw std::runtime_error(hazard);
    if (geteuid() != 0) refuse_nodes_we_may_open(watchdogs.nodes);
    core_ = std::make_unique<core>(model, options, std::move(watchdogs));
    if (geteuid() == 0) core_->fence.emplace(denied, wanted_mechanisms());
    const std::vector<watchdog_node> &nodes = core_->server.guard().nodes();
    const mask_plan masks = plan_masks(nodes);
    pipe_pair ready;
    pipe_pair go;
    pipe_pair exec_error;
    pipe_pair status;
    const pid_t parent = getpid();
    pid_t child = clone_own_init(masks.as_root);
    const bool own_init = child >= 0;
    if (!own_init && (masks.as_root || masks.wanted)) {
        throw std::runtime_error(unmaskable(nodes, masks, {child_stage::namespace_, errno}));
    }
    // No user namespace, and nothing to cover: only the program dies with us.
    if (!own_init) child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        if (own_init) {
            run_init(arguments, program, options, masks, core_->fence ? &*core_->fence : nullptr, ready, go, exec_error,
                     status);
        }
        run_child(arguments, program, options, parent, ready, go, exec_error);
    }
    pid_ = child;
    program_ = child;
    if (options.new_process_group && !own_init) setpgid(child, child);
    const int listener_number = ready.write_end;
    ready.close_write();
    go.close_read();
    exec_error.close_write();
    status.close_write();
    if (own_init) {
        core_->status_report = std::exchange(status.read_end, -1);
        fcntl(core_->status_report, F_SETFL, O_NONBLOCK);
    }

    child_failure failure{};
    bool failed = read_whole(ready.read_end, failure);
    if (failed && failure.stage == child_stage::started) {
        program_ = failure.error;
        failed = read_whole(ready.read_end, failure);
    }
    if (failed) {
        if (failure.stage == child_stage::filter) {
            throw std::system_error(failure.error, std::generic_category(), "installing the seccomp filter");
        }
        if (failure.stage == child_stage::cgroup) {
            throw std::system_error(failure.error, std::generic_category(), "joining the tree's cgroup");
        }
        throw std::runtime_error(unmaskable(nodes, masks, failure));
    }
    core_->listener = copy_target_descriptor(program_, listener_number);
    const int take_error = errno;
    if (core_->listener < 0) {
        kill(child, SIGKILL);
        throw std::system_error(take_error, std::generic_category(), "taking the child's seccomp listener");
    }
    core_->server.attach(core_->listener);
    if (masks.wanted) {
        try {
            core_->learn_placeholders(program_, nodes);
        } catch (...) {
            kill(child, SIGKILL);
            throw;
        }
    }
    core_->program_handle = static_cast<int>(syscall(SYS_pidfd_open, program_, 0));
    if (core_->program_handle < 0) {
        const int error = errno;
        kill(child, SIGKILL);
        throw std::system_error(error, std::generic_category(), "pidfd_open of the program");
    }
    const char go_ahead = 1;
    (void)!write(go.write_end, &go_ahead, 1);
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
            if (read_whole(exec_error.read_end, exec_errno)) {
                // Ended (127) before the fence goes with this host and kills what is left.
                siginfo_t ended{};
                while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
                }
                throw exec_failure(exec_errno, argv[0] + ": " + std::generic_category().message(exec_errno));
            }
            return;
        }
    }
}

process_host::~process_host() = default;

pid_t process_host::pid() const { return pid_; }
pid_t process_host::program_pid() const { return program_; }
int process_host::program_report() const { return core_->status_report; }

std::optional<int> process_host::program_status() {
    int wait_status = 0;
    if (core_->status_report < 0 || !read_whole(core_->status_report, wait_status)) return std::nullopt;
    return wait_status;
}

std::optional<int> process_host::reap(bool block) {
    int wait_status = 0;
    pid_t ended = -1;
    while ((ended = waitpid(pid_, &wait_status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended != pid_) return std::nullopt;
    if (const std::optional<int> relayed = program_status()) return relayed;
    return wait_status;
}

bool process_host::signal_program(int sig) {
    return syscall(SYS_pidfd_send_signal, core_->program_handle, sig, nullptr, 0) == 0;
}
int process_host::listener() const { return core_->listener; }

bool process_host::serve_one(bool pending) { return core_->server.serve_one(pending) == supervisor::outcome::answered; }

bool process_host::more_pending() const { return core_->server.more_pending(); }

bool process_host::call_waiting() const { return emulator::call_waiting(core_->listener); }

std::size_t process_host::serve_pending(std::size_t limit) { return core_->server.serve_pending(limit, true); }

void process_host::forget(connection_id id) { core_->server.forget(id); }

bool process_host::nothing_in_flight() const { return emulator::nothing_in_flight(core_->listener); }

bool process_host::can_receive_elsewhere() {
    // The CPUs this process may run on, not the machine's: a simulator
    // pinned to one would only switch between its threads.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    return CPU_COUNT(&allowed) >= receiving_thread_cpus;
}

void process_host::receive_elsewhere() {
    if (!core_->receiver) core_->receiver = std::make_unique<receiving_thread>(core_->server, known_threads());
    core_->receiver->start();
}

void process_host::receive_here() {
    if (core_->receiver) core_->receiver->give_back();
}

int process_host::received_ready() const { return core_->receiver ? core_->receiver->ready() : -1; }

process_host::served_batch process_host::serve_received(std::size_t limit, bool woken) {
    served_batch batch;
    receiving_thread *receiver = core_->receiver.get();
    if (receiver == nullptr) return batch;
    if (woken) receiver->clear_ready();
    while (batch.calls < limit) {
        receiving_thread::slot *next = receiver->front();
        if (next == nullptr) break;
        if (next->what == receiving_thread::slot::kind::call) {
            core_->server.serve_received(next->call);
            ++batch.calls;
        }
        if (!next->call.more_pending) batch.empty_at = next->call.checked;
        const bool back = next->what == receiving_thread::slot::kind::back;
        if (back) {
            batch.receiving_back = true;
            batch.hung_up = next->hung_up;
        }
        receiver->pop();
        if (back || batch.empty_at) break;
    }
    batch.more = !batch.receiving_back && receiver->front() != nullptr;
    return batch;
}

}  // namespace revozavoz::emulator
