// Judging the calls that name a path (the stat and open families) and the
// other ways to a driver's open, by what the path resolves to as the caller
// would see it.
#include "call_decoder.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace revozavoz::emulator {

namespace {

// What a lookup that failed here answers, never a go-ahead: the kernel's own
// lookup error where the walk met one; otherwise the failure was ours.
int lookup_error(int error) {
    switch (error) {
    case EMFILE: return ENFILE;  // the supervisor's table, not the caller's
    case EPERM:                  // /proc of the caller refused to us
    case ESRCH:
    case EINTR: return EACCES;
    default: return error;
    }
}

}  // namespace

answer supervisor::judge_path_call(const seccomp_notif &notification) {
    path_call call = decode_path_call(notification);
    call_facts &facts = call.facts;
    if (!call.known) return answer::continue_call();
    if (call.error != 0) {
        record(facts);
        return valid(notification) ? answer::error(call.error) : answer::caller_gone();
    }
    // Since Linux 6.11 a null path with AT_EMPTY_PATH names the descriptor.
    const long length =
        call.path_address == 0 && call.empty_path_allowed
            ? (path_[0] = '\0', 0)
            : read_target_string(caller_of(notification), call.path_address, path_.get(), path_capacity);
    if (!valid(notification)) return answer::caller_gone();
    if (length < 0) {
        // What cannot be read cannot be ruled out: never let it through.
        record(facts);
        return answer::error(static_cast<int>(-length));
    }
    facts.path = path_.get();
    if (length == 0) {
        if (call.empty_path_allowed) {
            if (facts.kind != call_kind::statx) facts.kind = call_kind::status_of_fd;
            pid_t pid;
            const auto device = device_of(caller_of(notification), facts.fd, pid);
            facts.device = device ? device->id : 0;
            if (!valid(notification)) return answer::caller_gone();
        }
        record(facts);
        if (facts.device != 0) return descriptor_status(notification, facts.kind == call_kind::statx, call.buffer);
        return answer::continue_call();  // the kernel answers ENOENT, or about a descriptor
    }
    record(facts);
    walk_.resolve(caller_of(notification), facts.fd, path_.get(), call.rules, resolution_);
    // The handles live no longer than the call: the target's tests count descriptors.
    struct release_handles {
        walk_result &walk;
        ~release_handles() { walk.reset(); }
    } release{resolution_};
    if (!valid(notification)) return answer::caller_gone();
    // What was not found out is not let through.
    if (resolution_.error != 0) return answer::error(lookup_error(resolution_.error));
    const node_guard::judgement judgement = judge_resolution();
    // A status query or an O_PATH descriptor of a real node opens no driver.
    // One of the emulated node is a handle of ours: the real node behind it
    // stays out of the program's hands.
    const bool open = facts.kind == call_kind::open;
    const bool path_only = open && (facts.flags & O_PATH) != 0;
    if (judgement.what == node_guard::kind::other ||
        (judgement.what == node_guard::kind::refused && (!open || path_only)))
        return answer::continue_call();
    if (judgement.what == node_guard::kind::refused) return refuse(notification, facts, EACCES, judgement.reason);
    if (path_only) return open_path_handle(facts);
    if (open) return open_device(notification, facts);
    return device_status(notification, facts, call.buffer);
}

answer supervisor::refuse(const seccomp_notif &notification, const call_facts &facts, int error, const char *reason) {
    owed_.refused = refusal{caller_of(notification), 0, facts.path != nullptr ? facts.path : "", reason, error};
    return answer::error(error);
}

// An emulated descriptor met through /proc/PID/fd is the device as well;
// the userfaultfd device is refused like a watchdog.
node_guard::judgement supervisor::judge_resolution() const {
    const struct stat &found = resolution_.status;
    if (resolution_.error == 0 && resolution_.handle >= 0) {
        if (S_ISSOCK(found.st_mode) && connections_->find(static_cast<std::uint64_t>(found.st_ino)))
            return {node_guard::kind::emulated, nullptr};
        if (S_ISCHR(found.st_mode) && userfaultfd_ != 0 && found.st_rdev == userfaultfd_)
            return {node_guard::kind::refused, "the userfaultfd device, whose faults could stall the simulator"};
    }
    return guard_->judge(resolution_);
}

answer supervisor::judge_other_route(const seccomp_notif &notification) {
    const seccomp_data &data = notification.data;
    const auto &a = data.args;
    call_facts facts = facts_of(call_kind::other, data.nr, -1);
    record(facts);
    if (data.nr == __NR_open_by_handle_at) {
        // A handle names a file without a path: nothing here could judge it.
        facts.path = "(file handle)";
        return refuse(notification, facts, EPERM, "a file handle, which no path names");
    }
    if (data.nr == __NR_acct || data.nr == __NR_swapon) {
        // acct(NULL) turns accounting off.
        const long length =
            a[0] == 0 ? 0 : read_target_string(caller_of(notification), a[0], path_.get(), path_capacity);
        if (!valid(notification)) return answer::caller_gone();
        if (length < 0) return answer::error(static_cast<int>(-length));
        if (length == 0) return answer::continue_call();
        facts.path = path_.get();
        walk_.resolve(caller_of(notification), AT_FDCWD, path_.get(), walk_rules{}, resolution_);
        const node_guard::judgement judgement = judge_resolution();
        const int error = resolution_.error;
        resolution_.reset();
        if (!valid(notification)) return answer::caller_gone();
        if (error != 0) return answer::error(lookup_error(error));
        if (judgement.what == node_guard::kind::other) return answer::continue_call();
        // Neither opens a device; the kernel would find out only after opening it.
        return refuse(notification, facts, EACCES,
                      judgement.reason != nullptr ? judgement.reason : "the node at /dev/watchdog");
    }
    std::uint64_t path_address = a[1];
    std::uint64_t mode = a[2];
    std::uint64_t number = a[3];
#ifdef __NR_mknod
    if (data.nr == __NR_mknod) {
        path_address = a[0];
        mode = a[1];
        number = a[2];
    }
#endif
    const char *reason = nullptr;
    if (S_ISCHR(static_cast<mode_t>(mode))) {
        // The kernel's 32-bit encoding, which glibc's agrees with below 2^32.
        reason = guard_->protected_number(static_cast<dev_t>(static_cast<std::uint32_t>(number)));
    }
    if (reason == nullptr) return answer::continue_call();
    const long length = read_target_string(caller_of(notification), path_address, path_.get(), path_capacity);
    if (!valid(notification)) return answer::caller_gone();
    facts.path = length >= 0 ? path_.get() : "";
    return refuse(notification, facts, EPERM, reason);
}

}  // namespace revozavoz::emulator
