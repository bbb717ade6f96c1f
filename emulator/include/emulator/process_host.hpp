// Cross-process host: runs a program and all its descendants against the
// emulated node. The child installs the filter and execs; the parent answers
// from its own poll loop:
//
//   emulator::process_host host({"daemon", "--flag"}, model);
//   pollfd p{host.ready(), POLLIN, 0};
//   while (poll(&p, 1, -1) >= 0) {
//       if (host.serve(64).hung_up) break;   // no filtered task is left
//   }
//
// Trapped: the stat and open families (what resolves to the node at
// /dev/watchdog is answered, an open of any other watchdog fails with
// EACCES, every other path goes ahead), mknod of a watchdog's device number,
// open_by_handle_at, and acct or swapon of a watchdog (refused); sendmsg,
// sendmmsg and io_submit; and, only on a descriptor in the device's range
// (from 1000 up, where every device descriptor is installed): fstat, the
// write family, close, dup, dup2, dup3, F_DUPFD, shutdown, sendfile, splice
// and close_range (writes on a device descriptor go to model.device_write,
// the rest is refused as its node would refuse it; a copy of one stays in
// the range). The io_uring calls fail with ENOSYS, so that no write
// bypasses the model; pidfd_getfd and userfaultfd with EPERM (see
// refused_calls). Reads are not trapped: on a device descriptor not open
// for reading they see end of file. Nor is fcntl but for a copy: F_GETFL
// reports the socket's O_RDWR, whatever the open asked for (trapped, every
// watchdog_poll and watchdog_wait would pay a round trip for it). Nothing
// else is trapped. The child is not reaped here: whoever owns the loop
// reaps it.
//
// As root, this process and the program tree run in cgroups of their own
// whose device policy refuses every protected device number (see
// device_fence.hpp); a watcher ends the tree and removes them once this
// process has gone or the host is destroyed. This process is made not
// dumpable. The tree runs in a pid and a private mount namespace (without
// root in a user namespace of its own too), below an init, pid() here, that
// dies with this process; its /proc names only the tree, and each real
// watchdog node is covered there by an empty read-only file. The
// constructor throws, and nothing runs, when the program would inherit a
// protected device or an io_uring, when no device policy can be installed
// as root, when a user other than root could open a protected node itself,
// when a node cannot be covered, or when the tree cannot have a /proc of its
// own as root, or without root beside a node.
#pragma once

#include "emulator/device.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace revozavoz::emulator {

// The lock every reach of the model takes; the owner may hold it while it
// works on what the model shares with it (a BasicLockable).
class model_lock {
public:
    // How often a contended lock is tried again before its thread sleeps:
    // it is held for a judgement, some microseconds, and waking a thread on
    // another CPU costs about as much.
    static constexpr int tries_before_sleeping = 500;

    void lock() {
        if (!try_soon()) mutex_.lock();
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        holder_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool held_here() const { return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    bool try_soon() {
        for (int tried = 0; tried < tries_before_sleeping; ++tried) {
            if (mutex_.try_lock()) return true;
            pause_briefly();
        }
        return false;
    }

public:
    // One turn of waiting without sleeping.
    static void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield");
#endif
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
};

struct spawn_options {
    bool new_process_group = false;  // the program leads a process group of its own
    // PR_SET_PDEATHSIG(SIGKILL): killed when the spawning thread ends. An
    // init between always is, and takes the tree with it.
    bool die_with_parent = true;
    // Real watchdog nodes besides those the machine names (see watchdog_nodes.hpp).
    std::vector<std::string> protect;
    long open_files = -1;  // when not negative: the child's soft RLIMIT_NOFILE, set before exec
    // A write the model lets through arrives at the driver end as a record.
    // Off: it is answered as done and nothing is sent, which saves the
    // owner reading what the model has already judged.
    bool deliver_writes = true;
    // How many threads of the host's own serve whole calls once they queue
    // up (at most 4). 0: the owner's thread judges and answers them, and
    // receiving moves to a thread of the host's own where this process may
    // run on four CPUs or more (measured the best, see serving_threads.hpp).
    std::size_t serving_threads = 0;
    // Receiving or serving moves off the owner's thread from the first
    // call on (where it may), rather than once calls queue up.
    bool serve_elsewhere_at_once = false;
    // How long one read or write of a caller's memory may take. Past it the
    // caller's process is killed (the model is told, see memory_stalled);
    // past twice it the whole tree; past three times this process ends,
    // since what holds the memory is outside the tree. Generous: a page
    // brought in from a slow card must not cost a process.
    std::chrono::milliseconds memory_deadline{1000};
};

// How process_host::freeze() holds the tree still.
enum class tree_freezer {
    none,     // the tree has no cgroup of its own (without root): nothing is frozen
    cgroup2,  // cgroup.freeze of the tree's cgroup
    cgroup1,  // the v1 freezer (where the fence has no cgroup2 tree)
};

// What one serve() did.
struct served_calls {
    std::size_t calls = 0;  // taken off the queue: answered, or their caller had gone
    // A look found no call waiting and none received but unanswered, with
    // the clock read before it at this time: every call made before then
    // has been answered.
    std::optional<std::chrono::steady_clock::time_point> empty_at;
    bool more = false;     // calls are ready that the limit left: serve again before waiting
    bool hung_up = false;  // no filtered task is left: nothing more will come
};

class process_host {
public:
    // Forks, installs the filter in the child and execvp()s argv. Throws
    // std::system_error when the filter cannot be set up, and
    // exec_failure when the program cannot be executed (the child has then
    // exited with status 127 and is left to be reaped).
    process_host(const std::vector<std::string> &argv, device_model &model, const spawn_options &options = {});
    ~process_host();  // closes the listener: any task still filtered then gets ENOSYS
    process_host(const process_host &) = delete;
    process_host &operator=(const process_host &) = delete;

    // The child to reap: the init of the pid namespace the tree runs in
    // (pid 1 there, which dies with this process and takes the whole tree
    // with it), or the program where, without root, no namespace can be had.
    pid_t pid() const;
    // The program as this process sees it; pid() unless an init stands between.
    pid_t program_pid() const;
    // With an init between: readable once the program has ended or the init
    // has gone; -1 otherwise. program_status() then gives the program's wait
    // status, nullopt when the init went without telling.
    int program_report() const;
    std::optional<int> program_status();
    // Reaps pid() (without blocking: nullopt while it runs) and gives the
    // program's wait status: the one relayed by an init between, else
    // pid()'s own. For an owner that reaps only its own child.
    std::optional<int> reap(bool block);
    // Signals the program by a handle, so that a reused pid is never hit.
    bool signal_program(int sig);
    // Readable (POLLIN) when serve() has something to do: calls are
    // waiting, or the last filtered task has gone. Close-on-exec.
    int ready() const;
    // Answers the calls waiting now, at most limit, without blocking; limit
    // 0 only looks whether any is. Under load the host may serve calls from
    // threads of its own (where this process has CPUs enough, see
    // spawn_options::serving_threads), which reach the model one at a time
    // under lock_of_model(), in the order the calls were made: that is its own
    // decision, and the answers are the same.
    served_calls serve(std::size_t limit);
    // Whether a wait that did not report ready() readable proves that no
    // call was waiting then. Not while calls are served elsewhere: then the
    // model is told what the looks prove (device_model::queue_empty_at).
    bool wait_proves_empty() const;
    // Receiving comes back to this thread until the next serve(), for a
    // moment in which this process must not have descriptors opened behind
    // its back. What was received elsewhere is answered first.
    served_calls receive_here();
    // Taken by every reach of the model from the host's serving threads. An
    // owner that works on what its model shares holds it meanwhile (lock
    // and unlock); serve(), receive_here() and the destructor may be called
    // with it held.
    model_lock &lock_of_model();
    // Every client end of the connection is closed (its driver end saw end
    // of file): frees its slot in the table of device descriptors.
    void forget(connection_id id);

    // Holds every process of the tree still, as an overloaded board would,
    // through the freezer of the tree's own cgroup (the one the fence made,
    // never another): the program sees no signal, and a call it made before
    // is still to be served, its process stopping once answered. freezer()
    // says which freezer the tree has; freeze() which one took the order,
    // none when none did (then nothing happened, and the caller may stop the
    // tree with signals instead). frozen(): every process has stopped.
    // thaw() lets it run on; the tree may also be killed while frozen (the
    // fence thaws a v1 freezer to kill).
    tree_freezer freezer() const;
    tree_freezer freeze();
    bool frozen() const;
    void thaw();

    class core;

private:
    std::unique_ptr<core> core_;
    pid_t pid_ = -1;
    pid_t program_ = -1;
};

// The program named by argv could not be executed; error is execvp's errno.
struct exec_failure : std::runtime_error {
    exec_failure(int error, const std::string &what) : std::runtime_error(what), error(error) {}
    int error;
};

}  // namespace revozavoz::emulator
