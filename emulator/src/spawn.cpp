#include "spawn.hpp"

#include "device_fence.hpp"
#include "node_masking.hpp"
#include "syscall_classes.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace revozavoz::emulator {

namespace {

// The program's half: filter, hand-over, exec.
[[noreturn]] void run_program(const std::vector<char *> &arguments, const filter_program &program,
                              const spawn_options &options, pipe_pair &ready, pipe_pair &go, pipe_pair &exec_error) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (options.open_files >= 0) limit.rlim_cur = static_cast<rlim_t>(options.open_files);
    // The device's descriptors lie below device_fd_end: as far as the hard
    // limit allows. Past the soft limit a device open fails with EMFILE.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(device_fd_end))
        limit.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(device_fd_end));
    setrlimit(RLIMIT_NOFILE, &limit);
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
    exec_or_report(arguments.data(), exec_error.write_end, 127);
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

// A /proc that names only the tree: the host's would let it reach the
// memory of processes outside (ptrace, /proc/PID/mem) that share a user.
// Nothing mounted here may show outside.
child_failure mount_own_proc() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return {child_stage::namespace_, errno};
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return {child_stage::proc, errno};
    return {child_stage::proc, 0};
}

}  // namespace

pid_t clone_own_init(bool as_root) {
    const unsigned long user = as_root ? 0 : CLONE_NEWUSER;
    return static_cast<pid_t>(syscall(SYS_clone, user | CLONE_NEWNS | CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0));
}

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
    prctl(PR_SET_DUMPABLE, 1);  // its own /proc files are its own, for the maps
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
    // Not dumpable before the program can exist: it would reach our copy
    // of the host's /proc through /proc/1/fd.
    prctl(PR_SET_DUMPABLE, 0);
    const auto child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (child < 0) {
        report(ready, {child_stage::namespace_, errno});
        _exit(127);
    }
    if (child == 0) {
        prctl(PR_SET_DUMPABLE, 1);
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
    close(host_proc);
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

}  // namespace revozavoz::emulator
