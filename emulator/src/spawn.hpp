// Starting the program tree, in the child between fork and exec: system
// calls only. The child installs the filter, then hands the listener over
// without a trapped call: it dup3()s the listener onto its end of a pipe, so
// the parent sees end of file there and takes the listener with
// pidfd_getfd() from that descriptor number. Only then may the child exec.
// Every failure before exec is reported through that pipe, exec's errno
// through a pipe of its own.
#pragma once

#include "emulator/process_host.hpp"
#include "seccomp_listener.hpp"

#include "revozavoz/exec_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace revozavoz::emulator {

class device_fence;
struct mask_plan;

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

// How the child reports a failure before exec; with an init between,
// the program first says who it is (started, its pid in error).
enum class child_stage : int { filter = 1, namespace_ = 2, cover = 3, cgroup = 4, started = 5, proc = 6 };
struct child_failure {
    child_stage stage;
    int error;
};

inline void report(const pipe_pair &ready, child_failure failure) {
    (void)!write(ready.write_end, &failure, sizeof failure);
}

// The tree gets a mount and a pid namespace, and without root a user
// namespace too: the child is pid 1 there, and when it dies the kernel
// kills the rest; it mounts the tree's own /proc. Raw clone, like fork
// without glibc's bookkeeping: the child makes system calls only.
pid_t clone_own_init(bool as_root);

// pid 1 of the tree's namespace: forks the program (pid 2), passes its wait
// status on, and reaps orphans until none is left. It dies with the parent
// (the death signal), and the kernel then kills everything in the namespace.
[[noreturn]] void run_init(const std::vector<char *> &arguments, const filter_program &program,
                           const spawn_options &options, const mask_plan &masks, const device_fence *fence,
                           pipe_pair &ready, pipe_pair &go, pipe_pair &exec_error, pipe_pair &status);

// The program right below this process: without root, where no namespaces
// can be had and no node needs a cover.
[[noreturn]] void run_child(const std::vector<char *> &arguments, const filter_program &program,
                            const spawn_options &options, pid_t parent, pipe_pair &ready, pipe_pair &go,
                            pipe_pair &exec_error);

}  // namespace revozavoz::emulator
