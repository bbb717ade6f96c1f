// The cross-process host: checks what the program would inherit and who
// could reach a real node, fences the tree in (device_fence), starts it
// (spawn) with the real nodes covered (node_masking), takes its listener,
// and serves it (call_server).
#include "emulator/process_host.hpp"

#include "call_server.hpp"
#include "call_text.hpp"
#include "device_fence.hpp"
#include "inherited_descriptors.hpp"
#include "memory_guard.hpp"
#include "node_masking.hpp"
#include "seccomp_listener.hpp"
#include "spawn.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

}  // namespace

class process_host::core {
public:
    core(device_model &model, const spawn_options &options, watchdog_set watchdogs)
        : model(model),
          server(model, nullptr, initial_connections, true, std::move(watchdogs), options.deliver_writes,
                 known_threads()) {}
    ~core() {
        calls.reset();  // its receiving thread polls the listener
        if (listener >= 0) close(listener);
        if (program_handle >= 0) close(program_handle);
        if (status_report >= 0) close(status_report);
    }
    std::optional<device_fence> fence;  // as root; the last to go
    std::optional<memory_guard> guard;  // goes before the fence it kills with
    device_model &model;
    supervisor server;
    model_lock model_reach;
    int listener = -1;
    int program_handle = -1;  // a pidfd
    int status_report = -1;   // with an init between: its pipe
    std::unique_ptr<call_server> calls;

    // Made before the program runs: the host's own calls are guarded too.
    void start_guard(std::chrono::milliseconds deadline, pid_t tree, bool own_init) {
        guard.emplace(deadline, [this, tree, own_init] {
            if (fence) {
                if (fence->kill_tree()) return;
            }
            // The init of the tree's pid namespace takes the tree with it;
            // without one, what can be named is the program.
            kill(own_init ? tree : program_pid.load(), SIGKILL);
        });
    }
    // On the owner's thread, after serving.
    void tell_stalled() {
        if (const auto stalled = guard->take_stalled()) {
            std::unique_lock reach(model_reach, std::defer_lock);
            if (!model_reach.held_here()) reach.lock();
            model.memory_stalled(
                {stalled->tid, stalled->pid, stalled->call < 0 ? nullptr : syscall_name(stalled->call)});
        }
    }
    std::atomic<pid_t> program_pid{-1};  // read by the guard
};

process_host::process_host(const std::vector<std::string> &argv, device_model &model, const spawn_options &options) {
    if (argv.empty()) throw std::invalid_argument("process_host: no program to run");
    if (const std::string &reason = unavailable_reason(); !reason.empty()) {
        throw std::runtime_error("emulator unavailable: " + reason);
    }
    const std::vector<char *> arguments = exec_arguments(argv);
    const filter_program program = build_filter(filter_scope::device_calls);
    // Nothing in the tree may ptrace us, or read our memory.
    prctl(PR_SET_DUMPABLE, 0);
    watchdog_set watchdogs = find_watchdogs(options.protect);
    const std::vector<denied_device> denied = machine_deny_list(watchdogs);
    if (const std::string hazard = inherited_hazard(denied, geteuid() == 0); !hazard.empty())
        throw std::runtime_error(hazard);
    if (geteuid() != 0) refuse_nodes_we_may_open(watchdogs.nodes);
    core_ = std::make_unique<core>(model, options, std::move(watchdogs));
    if (geteuid() == 0) core_->fence.emplace(denied, wanted_mechanisms());
    const std::vector<watchdog_node> &nodes = core_->server.guard().nodes();
    const mask_plan masks = plan_masks(nodes);
    pipe_pair reports;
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
            run_init(arguments, program, options, masks, core_->fence ? &*core_->fence : nullptr, reports, go,
                     exec_error, status);
        }
        run_child(arguments, program, options, parent, reports, go, exec_error);
    }
    pid_ = child;
    program_ = child;
    core_->program_pid = child;
    core_->start_guard(options.memory_deadline, child, own_init);
    const publishing_accesses published(core_->guard->slot(0));
    if (options.new_process_group && !own_init) setpgid(child, child);
    const int listener_number = reports.write_end;
    reports.close_write();
    go.close_read();
    exec_error.close_write();
    status.close_write();
    if (own_init) {
        core_->status_report = std::exchange(status.read_end, -1);
        fcntl(core_->status_report, F_SETFL, O_NONBLOCK);
    }

    child_failure failure{};
    bool failed = read_whole(reports.read_end, failure);
    if (failed && failure.stage == child_stage::started) {
        program_ = failure.error;
        core_->program_pid = program_;
        failed = read_whole(reports.read_end, failure);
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
    core_->calls =
        std::make_unique<call_server>(core_->server, model, core_->model_reach, options.serving_threads,
                                      known_threads(), core_->guard->serving_slots(), options.serve_elsewhere_at_once);
    if (masks.wanted) {
        try {
            learn_placeholders(core_->server.guard(), program_, nodes);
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
        if ((waiting[1].revents & POLLIN) != 0) {
            core_->server.serve_one();
            core_->tell_stalled();
        }
        if (waiting[0].revents != 0) {
            int exec_errno = 0;
            if (exec_failed(exec_error.read_end, exec_errno)) {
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
int process_host::ready() const { return core_->calls->ready(); }

served_calls process_host::serve(std::size_t limit) {
    const publishing_accesses published(core_->guard->slot(0));
    const served_calls served = core_->calls->serve(limit);
    core_->tell_stalled();
    return served;
}

bool process_host::wait_proves_empty() const { return core_->calls->wait_proves_empty(); }

served_calls process_host::receive_here() {
    const publishing_accesses published(core_->guard->slot(0));
    const served_calls served = core_->calls->receive_here();
    core_->tell_stalled();
    return served;
}

model_lock &process_host::lock_of_model() { return core_->model_reach; }

void process_host::forget(connection_id id) { core_->server.forget(id); }

tree_freezer process_host::freezer() const { return core_->fence ? core_->fence->freezer_kind() : tree_freezer::none; }

tree_freezer process_host::freeze() {
    return core_->fence && core_->fence->hold(true) ? core_->fence->freezer_kind() : tree_freezer::none;
}

bool process_host::frozen() const { return core_->fence && core_->fence->frozen(); }

void process_host::thaw() {
    if (core_->fence) core_->fence->hold(false);
}

}  // namespace revozavoz::emulator
