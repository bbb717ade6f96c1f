// Cross-process host: runs a program and all its descendants against the
// emulated node. The child installs the filter and execs; the parent answers
// from its own poll loop:
//
//   emulator::process_host host({"daemon", "--flag"}, model);
//   pollfd p{host.listener(), POLLIN, 0};
//   while (poll(&p, 1, -1) >= 0) {
//       if (p.revents & POLLIN) host.serve_one();
//       if (p.revents & POLLHUP) break;   // no filtered task is left
//   }
//
// Trapped: the stat and open families (what resolves to the node at
// /dev/watchdog is answered, an open of any other watchdog fails with
// EACCES, every other path goes ahead), mknod of a watchdog's device number,
// open_by_handle_at, and acct or swapon of a watchdog (refused), fstat, the
// write family (writes on a device descriptor go to model.device_write; all
// others go ahead), shutdown, sendfile, splice and io_submit (refused on a
// device descriptor as its node would refuse them). The io_uring calls fail
// with ENOSYS, so that no write bypasses the model; pidfd_getfd and
// userfaultfd with EPERM (see refused_calls). Reads are not
// trapped: on a device descriptor not open for reading they see end of
// file. Nor is fcntl: F_GETFL reports the socket's O_RDWR, whatever the open
// asked for (trapped, every watchdog_poll and watchdog_wait would pay a
// round trip for it). Nothing else is trapped. The child is not reaped
// here: whoever owns the loop reaps it.
//
// As root, this process and the program tree run in cgroups of their own
// whose device policy refuses every protected device number (see
// device_policy.hpp); a watcher ends the tree and removes them once this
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

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace revozavoz::emulator {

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
    // Close-on-exec. POLLIN: a notification is pending; POLLHUP: every
    // filtered task has gone.
    int listener() const;
    // Answers one pending notification without blocking. False when none was
    // pending or its caller had already gone (both are harmless). pending:
    // listener() has just reported POLLIN and nothing was served since, so
    // the receive need not look first.
    bool serve_one(bool pending = false);
    // After serve_one answered: another call was waiting once this one had
    // been received. When not, every call made before then was answered.
    bool more_pending() const;
    // Whether a call is waiting to be received now, without receiving it.
    bool call_waiting() const;
    // Answers everything pending now, at most limit notifications: how many
    // were answered. Only right after listener() reported POLLIN: the first
    // receive does not look again.
    std::size_t serve_pending(std::size_t limit = 256);
    // Every client end of the connection is closed (its driver end saw end
    // of file): frees its slot in the table of device descriptors.
    void forget(connection_id id);

    // Nothing is waiting to be received and nothing received is unanswered:
    // every call made before this look has been answered, whoever receives.
    bool nothing_in_flight() const;

    // Under load, calls can be received on a thread of the host's own while
    // the owner's thread judges and answers them, in the order received.
    // Only where this process may run on CPUs enough (4) for the thread to help.
    static bool can_receive_elsewhere();
    // Hands receiving to that thread. Until a batch comes back with
    // receiving_back, the owner must not watch listener() or receive.
    void receive_elsewhere();
    // Asks that thread for receiving back at once; served_batch's
    // receiving_back still says when it has come.
    void receive_here();
    // Readable when received calls are ready to be served (see serve_received).
    int received_ready() const;
    struct served_batch {
        std::size_t calls = 0;
        // The last call served (or the look as receiving came back) found
        // the queue empty, with the clock read before it at this time.
        std::optional<std::chrono::steady_clock::time_point> empty_at;
        bool receiving_back = false;  // the owner receives again
        bool hung_up = false;         // receiving_back: no filtered task is left
        bool more = false;            // more received calls are ready
    };
    // Serves received calls, at most limit, up to and including the first
    // whose look found the queue empty. woken: received_ready() was
    // reported readable.
    served_batch serve_received(std::size_t limit, bool woken);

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
