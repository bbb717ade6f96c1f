#include "supervisor.hpp"

#include "fake_node.hpp"
#include "kernel_stat.hpp"
#include "target_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

constexpr std::size_t path_capacity = PATH_MAX;
// The pieces of a gathered write are read this many at a time.
constexpr std::size_t max_pieces_per_read = 64;

bool is_path_call(long nr) {
    switch (nr) {
#ifdef __NR_stat
    case __NR_stat:
#endif
#ifdef __NR_lstat
    case __NR_lstat:
#endif
#ifdef __NR_open
    case __NR_open:
#endif
#ifdef __NR_creat
    case __NR_creat:
#endif
#ifdef __NR_newfstatat
    case __NR_newfstatat:
#endif
#ifdef __NR_fstatat64
    case __NR_stat64:
    case __NR_lstat64:
    case __NR_fstatat64:
#endif
    case __NR_statx:
    case __NR_openat:
    case __NR_openat2: return true;
    default: return false;
    }
}

// Other ways to a driver's open: a node made anew, a file handle, and the
// calls that open a path inside the kernel (accounting, swap).
bool is_other_route(long nr) {
    switch (nr) {
#ifdef __NR_mknod
    case __NR_mknod:
#endif
    case __NR_mknodat:
    case __NR_open_by_handle_at:
    case __NR_acct:
    case __NR_swapon: return true;
    default: return false;
    }
}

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

// "MAJOR:MINOR" of the userfaultfd device (its minor is given out at boot), or 0.
dev_t userfaultfd_number() {
    std::FILE *file = std::fopen("/sys/class/misc/userfaultfd/dev", "re");
    if (file == nullptr) return 0;
    unsigned major_number = 0, minor_number = 0;
    const bool read = std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    std::fclose(file);
    return read ? makedev(major_number, minor_number) : 0;
}

bool is_write_call(long nr) {
    switch (nr) {
    case __NR_write:
    case __NR_writev:
    case __NR_pwrite64:
    case __NR_pwritev:
    case __NR_pwritev2:
    case __NR_sendto:
    case __NR_sendmsg:
    case __NR_sendmmsg: return true;
    default: return false;
    }
}

// Writes whose bytes are one buffer: (fd, buffer, count, ...).
bool is_single_buffer_write(long nr) { return nr == __NR_write || nr == __NR_pwrite64 || nr == __NR_sendto; }

bool is_fcntl_call(long nr) {
#ifdef __NR_fcntl64
    if (nr == __NR_fcntl64) return true;
#endif
    return nr == __NR_fcntl;
}

bool is_fstat_call(long nr) {
#ifdef __NR_fstat64
    if (nr == __NR_fstat64) return true;
#endif
    return nr == __NR_fstat;
}

bool is_read_call(long nr) {
    return nr == __NR_read || nr == __NR_readv || nr == __NR_preadv2 || nr == __NR_pread64 || nr == __NR_preadv;
}

// A character device is no socket: these fail on it with ENOTSOCK.
bool is_socket_call(long nr) {
    switch (nr) {
    case __NR_sendto:
    case __NR_sendmsg:
    case __NR_sendmmsg:
    case __NR_recvfrom:
    case __NR_recvmsg:
    case __NR_recvmmsg:
    case __NR_shutdown:
#ifdef __NR_send
    case __NR_send:
    case __NR_recv:
#endif
        return true;
    default: return false;
    }
}

// 32-bit targets have a 64-bit twin of fcntl, fstat and sendfile.
bool is_sendfile_call(long nr) {
#ifdef __NR_sendfile64
    if (nr == __NR_sendfile64) return true;
#endif
    return nr == __NR_sendfile;
}

// Calls that move bytes without a buffer of the caller's: a driver that
// has no splice support refuses them with EINVAL.
bool is_transfer_call(long nr) { return is_sendfile_call(nr) || nr == __NR_splice; }

bool is_descriptor_call(long nr) {
    return is_write_call(nr) || is_read_call(nr) || is_socket_call(nr) || is_transfer_call(nr) ||
           nr == __NR_io_submit || is_fstat_call(nr) || is_fcntl_call(nr) || nr == __NR_close;
}

bool may_write(int access) { return access == O_WRONLY || access == O_RDWR; }
bool may_read(int access) { return access == O_RDONLY || access == O_RDWR; }

// Reads and writes at an offset fail with ESPIPE on a stream, socket and
// device alike, before any other check: the kernel says so itself.
bool at_offset(const seccomp_data &data) {
    if (data.nr == __NR_pwrite64 || data.nr == __NR_pwritev || data.nr == __NR_pread64 || data.nr == __NR_preadv)
        return true;
    return (data.nr == __NR_pwritev2 || data.nr == __NR_preadv2) && static_cast<std::int64_t>(data.args[3]) != -1;
}

int as_fd(std::uint64_t argument) { return static_cast<int>(static_cast<std::int32_t>(argument)); }

call_facts facts_of(call_kind kind, long nr, int fd) {
    call_facts facts;
    facts.kind = kind;
    facts.nr = nr;
    facts.fd = fd;
    return facts;
}

pid_t caller_of(const seccomp_notif &notification) { return static_cast<pid_t>(notification.pid); }

}  // namespace

supervisor::supervisor(device_model &model, call_recorder *recorder, std::size_t connection_capacity, bool may_grow,
                       watchdog_set watchdogs, bool deliver_writes, std::size_t known_threads)
    : model_(model),
      recorder_(recorder),
      deliver_writes_(deliver_writes),
      listening_(std::make_shared<listener_state>()),
      connections_(std::make_shared<connection_table>(connection_capacity, may_grow)),
      callers_(known_threads),
      path_(std::make_unique<char[]>(path_capacity)),
      guard_(std::make_shared<node_guard>(std::move(watchdogs))),
      userfaultfd_(userfaultfd_number()),
      own_(std::make_unique<received_call>()) {}

supervisor::supervisor(supervisor &served, std::size_t known_threads)
    : model_(served.model_),
      recorder_(nullptr),
      deliver_writes_(served.deliver_writes_),
      listening_(served.listening_),
      listener_(served.listener_),
      connections_(served.connections_),
      callers_(known_threads),
      path_(std::make_unique<char[]>(path_capacity)),
      guard_(served.guard_),
      own_(std::make_unique<received_call>()) {}

supervisor::~supervisor() {
    if (path_handle_ >= 0) close(path_handle_);
}

void supervisor::attach(int listener) {
    listener_ = listener;
    listening_->handing_over = set_synchronous_wake_up(listener_, true);
    listening_->handing_over_supported = listening_->handing_over;  // older kernels refuse the flag
}

// A synchronous wake-up puts the caller we answer on our own CPU, which is
// right when we go to sleep next and wrong when more calls wait: the callers
// then queue up behind us on one busy CPU, and their finished calls stay in
// the kernel's queue, which every receive, look and answer walks.
void supervisor::hand_over_by_load() {
    listener_state &state = *listening_;
    if (!state.handing_over_supported) return;
    if (more_pending_) {
        state.quiet_answers = 0;
        if (state.handing_over) state.handing_over = !set_synchronous_wake_up(listener_, false);
    } else if (!state.handing_over && ++state.quiet_answers >= quiet_answers_before_handing_over) {
        state.handing_over = set_synchronous_wake_up(listener_, true);
    }
}

std::size_t supervisor::serve_pending(std::size_t limit, bool pending) {
    std::size_t served = 0;
    while (served < limit) {
        // Anything but an answer ends the batch, and so does an empty queue;
        // a level-triggered wait brings the rest.
        if (serve_one(pending) != outcome::answered) break;
        ++served;
        pending = more_pending_;
        if (!pending) break;
    }
    return served;
}

supervisor::outcome supervisor::serve_one(bool pending) {
    const outcome received = receive(*own_, pending);
    return received == outcome::answered ? serve_received(*own_) : received;
}

namespace {

using route = received_call::route;

route route_of(const seccomp_data &data, bool recording) {
    if (recording && data.nr == __NR_ioctl && as_fd(data.args[0]) == -1 &&
        (data.args[1] == marker_begin || data.args[1] == marker_end))
        return route::marker;
    if (refusal_of(data) != 0) return route::refused;
    if (is_path_call(data.nr)) return route::path;
    if (is_other_route(data.nr)) return route::other_route;
    if (is_descriptor_call(data.nr)) return route::descriptor;
    return route::other;
}

}  // namespace

supervisor::outcome supervisor::receive(received_call &into, bool pending) {
    into.checked = received_call::clock::now();
    switch (receive_notification(listener_, buffers_, pending)) {
    case receive_result::nothing_pending: return outcome::nothing_pending;
    case receive_result::target_gone: return outcome::target_gone;
    case receive_result::failed: return outcome::failed;
    case receive_result::received: break;
    }
    callers_.next_call();
    // Looked at while this call is held, which keeps the look short however
    // long the queue (see call_waiting).
    more_pending_ = call_waiting(listener_);
    into.more_pending = more_pending_;
    hand_over_by_load();
    // Copied: the answers reuse the buffers.
    into.notification_ = buffers_.notification();
    into.caller_gone_ = false;
    into.route_ = route_of(into.notification_.data, recorder_ != nullptr);
    if (into.route_ == route::descriptor) {
        into.gathering_ = {};
        into.caller_gone_ = !gather_descriptor_call(into.notification_, into.gathering_, into.bytes_.data());
    }
    return outcome::answered;
}

supervisor::outcome supervisor::serve_received(const received_call &call) {
    if (call.caller_gone_) return outcome::target_gone;
    const seccomp_notif &notification = call.notification_;
    const seccomp_data &data = notification.data;
    target_gone_ = false;
    switch (call.route_) {
    case route::marker:
        recorder_->marker(data.args[1] == marker_begin, data.args[2]);
        answer_value(notification, 0);
        break;
    case route::refused:
        record(facts_of(call_kind::other, data.nr, -1));
        answer_error(notification, refusal_of(data));
        break;
    case route::path: handle_path_call(notification); break;
    case route::other_route: handle_other_route(notification); break;
    case route::descriptor: decide_descriptor_call(notification, call.gathering_); break;
    case route::other:
        record(facts_of(call_kind::other, data.nr, -1));
        answer_continue(notification);
        break;
    }
    return target_gone_ ? outcome::target_gone : outcome::answered;
}

void supervisor::forget(connection_id id) { connections_->forget(id); }

connection_table::connection_table(std::size_t capacity, bool may_grow) : may_grow_(may_grow) {
    entries_.reserve(capacity);
}

bool connection_table::full() const {
    const std::lock_guard lock(mutex_);
    return !may_grow_ && entries_.size() == entries_.capacity();
}

connection_id connection_table::add(std::uint64_t inode, int access) {
    const std::lock_guard lock(mutex_);
    return insert({inode, ++last_id_, access});
}

void connection_table::add_path_handle(std::uint64_t inode) {
    const std::lock_guard lock(mutex_);
    insert({inode, path_handle_id, path_access});
}

connection_id connection_table::insert(const entry &added) {
    entries_.insert(std::upper_bound(entries_.begin(), entries_.end(), added,
                                     [](const entry &a, const entry &b) { return a.inode < b.inode; }),
                    added);
    size_.store(entries_.size(), std::memory_order_release);
    return added.id;
}

std::optional<connection_table::entry> connection_table::find(std::uint64_t inode) const {
    const std::lock_guard lock(mutex_);
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), inode,
                                        [](const entry &e, std::uint64_t key) { return e.inode < key; });
    if (found == entries_.end() || found->inode != inode) return std::nullopt;
    return *found;
}

void connection_table::withdraw(connection_id id) {
    const std::lock_guard lock(mutex_);
    erase(id);
    if (id == last_id_) --last_id_;
}

void connection_table::forget(connection_id id) {
    const std::lock_guard lock(mutex_);
    erase(id);
}

void connection_table::erase(connection_id id) {
    std::erase_if(entries_, [id](const entry &e) { return e.id == id; });
    size_.store(entries_.size(), std::memory_order_release);
}

void supervisor::record(const call_facts &facts) {
    if (recorder_ != nullptr && recorder_->recording()) recorder_->record(facts);
}

void supervisor::answer_continue(const seccomp_notif &notification) {
    if (!emulator::answer_continue(listener_, buffers_, notification.id)) target_gone_ = true;
}

void supervisor::answer_error(const seccomp_notif &notification, int error) {
    if (!emulator::answer_error(listener_, buffers_, notification.id, error)) target_gone_ = true;
}

void supervisor::answer_value(const seccomp_notif &notification, std::int64_t value) {
    if (!emulator::answer_value(listener_, buffers_, notification.id, value)) target_gone_ = true;
}

void supervisor::handle_path_call(const seccomp_notif &notification) {
    const seccomp_data &data = notification.data;
    const auto &a = data.args;
    call_facts facts = facts_of(call_kind::other, data.nr, AT_FDCWD);
    std::uint64_t path_address = 0;
    std::uint64_t buffer = 0;
    bool empty_path_allowed = false;
    walk_rules rules;
    switch (data.nr) {
#ifdef __NR_stat
    case __NR_stat:
        facts.kind = call_kind::status;
        path_address = a[0];
        buffer = a[1];
        break;
#endif
#ifdef __NR_lstat
    case __NR_lstat:
        facts.kind = call_kind::status_no_follow;
        path_address = a[0];
        buffer = a[1];
        break;
#endif
#ifdef __NR_open
    case __NR_open:
        facts.kind = call_kind::open;
        path_address = a[0];
        facts.flags = static_cast<int>(a[1]);
        break;
#endif
#ifdef __NR_creat
    case __NR_creat:
        facts.kind = call_kind::open;
        path_address = a[0];
        facts.flags = O_CREAT | O_WRONLY | O_TRUNC;
        break;
#endif
#ifdef __NR_fstatat64
    case __NR_stat64:
        facts.kind = call_kind::status;
        path_address = a[0];
        buffer = a[1];
        break;
    case __NR_lstat64:
        facts.kind = call_kind::status_no_follow;
        path_address = a[0];
        buffer = a[1];
        break;
    case __NR_fstatat64:
#endif
#ifdef __NR_newfstatat
    case __NR_newfstatat:
#endif
        facts.fd = as_fd(a[0]);
        path_address = a[1];
        buffer = a[2];
        facts.kind = (a[3] & AT_SYMLINK_NOFOLLOW) != 0 ? call_kind::status_no_follow : call_kind::status;
        empty_path_allowed = (a[3] & AT_EMPTY_PATH) != 0;
        break;
    case __NR_statx:
        facts.kind = call_kind::statx;
        facts.fd = as_fd(a[0]);
        path_address = a[1];
        facts.flags = static_cast<int>(a[2]);
        buffer = a[4];
        empty_path_allowed = (a[2] & AT_EMPTY_PATH) != 0;
        break;
    case __NR_openat:
        facts.kind = call_kind::open;
        facts.fd = as_fd(a[0]);
        path_address = a[1];
        facts.flags = static_cast<int>(a[2]);
        break;
    case __NR_openat2: {
        facts.kind = call_kind::open;
        facts.fd = as_fd(a[0]);
        path_address = a[1];
        open_how how{};
        if (a[3] < sizeof how.flags ||
            !read_target(caller_of(notification), a[2], &how, std::min<std::uint64_t>(a[3], sizeof how))) {
            record(facts);
            if (valid(notification)) answer_error(notification, a[3] < sizeof how.flags ? EINVAL : EFAULT);
            return;
        }
        facts.flags = static_cast<int>(how.flags);
        rules.in_root = (how.resolve & RESOLVE_IN_ROOT) != 0;
        rules.beneath = (how.resolve & RESOLVE_BENEATH) != 0;
        rules.no_symlinks = (how.resolve & RESOLVE_NO_SYMLINKS) != 0;
        rules.no_magic_links = (how.resolve & RESOLVE_NO_MAGICLINKS) != 0;
        break;
    }
    default: answer_continue(notification); return;
    }

    // Since Linux 6.11 a null path with AT_EMPTY_PATH names the descriptor.
    const long length = path_address == 0 && empty_path_allowed
                            ? (path_[0] = '\0', 0)
                            : read_target_string(caller_of(notification), path_address, path_.get(), path_capacity);
    if (!valid(notification)) return;
    if (length < 0) {
        // What cannot be read cannot be ruled out: never let it through.
        record(facts);
        answer_error(notification, static_cast<int>(-length));
        return;
    }
    facts.path = path_.get();
    if (length == 0) {
        if (empty_path_allowed) {
            if (facts.kind != call_kind::statx) facts.kind = call_kind::status_of_fd;
            pid_t pid;
            const auto device = device_of(caller_of(notification), facts.fd, pid);
            facts.device = device ? device->id : 0;
            if (!valid(notification)) return;
        }
        record(facts);
        if (facts.device != 0) {
            answer_descriptor_status(notification, facts.kind == call_kind::statx, buffer);
        } else {
            answer_continue(notification);  // the kernel answers ENOENT, or about a descriptor
        }
        return;
    }
    record(facts);
    const bool open = facts.kind == call_kind::open;
    if (facts.kind == call_kind::status_no_follow ||
        (facts.kind == call_kind::statx && (facts.flags & AT_SYMLINK_NOFOLLOW) != 0) ||
        (open && ((facts.flags & O_NOFOLLOW) != 0 || (facts.flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)))) {
        rules.follow_last = false;
    }
    walk_.resolve(caller_of(notification), facts.fd, path_.get(), rules, resolution_);
    // The handles live no longer than the call: the target's tests count descriptors.
    struct release_handles {
        walk_result &walk;
        ~release_handles() { walk.reset(); }
    } release{resolution_};
    if (!valid(notification)) return;
    // What was not found out is not let through.
    if (resolution_.error != 0) {
        answer_error(notification, lookup_error(resolution_.error));
        return;
    }
    const node_guard::judgement judgement = judge_resolution();
    // A status query or an O_PATH descriptor of a real node opens no driver.
    // One of the emulated node is a handle of ours: the real node behind it
    // stays out of the program's hands.
    const bool path_only = open && (facts.flags & O_PATH) != 0;
    if (judgement.what == node_guard::kind::other ||
        (judgement.what == node_guard::kind::refused && (!open || path_only))) {
        answer_continue(notification);
    } else if (judgement.what == node_guard::kind::refused) {
        refuse(notification, facts, EACCES, judgement.reason);
    } else if (path_only) {
        answer_path_handle(notification, facts);
    } else if (open) {
        answer_device_open(notification, facts);
    } else {
        answer_device_status(notification, facts, buffer);
    }
}

void supervisor::refuse(const seccomp_notif &notification, const call_facts &facts, int error, const char *reason) {
    answer_error(notification, error);
    const pid_t tid = caller_of(notification);
    model_.refused({tid, process_of(tid), facts.path != nullptr ? facts.path : "", reason, error});
}

void supervisor::answer_path_handle(const seccomp_notif &notification, const call_facts &facts) {
    const node_status node = model_.node();
    int error = resolution_.trailing_slash && node.kind != node_kind::directory ? ENOTDIR : 0;
    if (node.kind == node_kind::missing) error = ENOENT;
    if (error != 0) {
        answer_error(notification, error);
        return;
    }
    if (path_handle_ < 0 && !make_path_handle()) {
        answer_error(notification, connections_->full() ? ENFILE : errno);
        return;
    }
    const int installed =
        answer_with_descriptor(listener_, notification.id, path_handle_, (facts.flags & O_CLOEXEC) != 0);
    if (installed == -ENOENT) {
        target_gone_ = true;
    } else if (installed < 0) {
        answer_error(notification, -installed);
    }
}

// One socket end stands for every O_PATH descriptor of the emulated node:
// it fstat()s as the node, reopens as a new client through /proc/self/fd,
// and takes no reads or writes (as O_PATH does not).
bool supervisor::make_path_handle() {
    if (connections_->full()) return false;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    close(ends[0]);
    shutdown(ends[1], SHUT_RDWR);
    struct stat status {};
    fstat(ends[1], &status);
    connections_->add_path_handle(static_cast<std::uint64_t>(status.st_ino));
    path_handle_ = ends[1];
    return true;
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

void supervisor::handle_other_route(const seccomp_notif &notification) {
    const seccomp_data &data = notification.data;
    const auto &a = data.args;
    call_facts facts = facts_of(call_kind::other, data.nr, -1);
    if (data.nr == __NR_open_by_handle_at) {
        record(facts);
        // A handle names a file without a path: nothing here could judge it.
        facts.path = "(file handle)";
        refuse(notification, facts, EPERM, "a file handle, which no path names");
        return;
    }
    if (data.nr == __NR_acct || data.nr == __NR_swapon) {
        record(facts);
        // acct(NULL) turns accounting off.
        const long length =
            a[0] == 0 ? 0 : read_target_string(caller_of(notification), a[0], path_.get(), path_capacity);
        if (!valid(notification)) return;
        if (length <= 0) {
            if (length < 0) answer_error(notification, static_cast<int>(-length));
            if (length == 0) answer_continue(notification);
            return;
        }
        facts.path = path_.get();
        walk_.resolve(caller_of(notification), AT_FDCWD, path_.get(), walk_rules{}, resolution_);
        const node_guard::judgement judgement = judge_resolution();
        const int error = resolution_.error;
        resolution_.reset();
        if (!valid(notification)) return;
        if (error != 0) {
            answer_error(notification, lookup_error(error));
        } else if (judgement.what == node_guard::kind::other) {
            answer_continue(notification);
        } else {
            // Neither opens a device; the kernel would find out only after opening it.
            refuse(notification, facts, EACCES,
                   judgement.reason != nullptr ? judgement.reason : "the node at /dev/watchdog");
        }
        return;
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
    record(facts);
    const char *reason = nullptr;
    if (S_ISCHR(static_cast<mode_t>(mode))) {
        // The kernel's 32-bit encoding, which glibc's agrees with below 2^32.
        reason = guard_->protected_number(static_cast<dev_t>(static_cast<std::uint32_t>(number)));
    }
    if (reason == nullptr) {
        answer_continue(notification);
        return;
    }
    const long length = read_target_string(caller_of(notification), path_address, path_.get(), path_capacity);
    if (!valid(notification)) return;
    facts.path = length >= 0 ? path_.get() : "";
    refuse(notification, facts, EPERM, reason);
}

void supervisor::answer_device_status(const seccomp_notif &notification, const call_facts &facts,
                                      std::uint64_t buffer) {
    const node_status node = model_.node();
    if (resolution_.trailing_slash && node.kind != node_kind::directory) {
        answer_error(notification, node.kind == node_kind::missing ? ENOENT : ENOTDIR);
        return;
    }
    answer_status(notification, node, facts.kind, facts.flags, buffer);
}

void supervisor::answer_descriptor_status(const seccomp_notif &notification, bool statx, std::uint64_t buffer) {
    // A descriptor is of what was opened: the device (or what the link led
    // to), whatever the node has become since.
    node_status node = model_.node();
    if (node.kind == node_kind::missing || node.kind == node_kind::directory) node.kind = node_kind::char_device;
    answer_status(notification, node, statx ? call_kind::statx : call_kind::status, 0, buffer);
}

void supervisor::answer_status(const seccomp_notif &notification, const node_status &node, call_kind kind, int flags,
                               std::uint64_t buffer) {
    int error = 0;
    bool written = false;
    if (kind == call_kind::statx) {
        struct statx status;
        error = fake_statx(node, (flags & AT_SYMLINK_NOFOLLOW) == 0, status);
        if (error == 0) written = write_target(caller_of(notification), buffer, &status, sizeof status);
    } else {
        struct stat status;
        error = fake_stat(node, kind == call_kind::status, status);
        const stat_layout layout = stat_layout_of(notification.data.nr);
        if (error == 0 && layout == stat_layout::libc) {
            written = write_target(caller_of(notification), buffer, &status, sizeof status);
        } else if (error == 0) {
            const stat_fields fields{major(status.st_dev),
                                     minor(status.st_dev),
                                     major(status.st_rdev),
                                     minor(status.st_rdev),
                                     status.st_ino,
                                     static_cast<std::uint64_t>(status.st_size),
                                     status.st_mode,
                                     static_cast<std::uint32_t>(status.st_nlink),
                                     static_cast<std::uint32_t>(status.st_blksize)};
            std::byte bytes[kernel_stat_capacity];
            std::size_t size = 0;
            error = kernel_stat(layout, fields, bytes, size);
            if (error == 0) written = write_target(caller_of(notification), buffer, bytes, size);
        }
    }
    if (error == 0 && !written) error = EFAULT;
    if (error != 0) {
        answer_error(notification, error);
    } else {
        answer_value(notification, 0);
    }
}

void supervisor::open_failed(const open_request &request, const seccomp_notif &notification, int error) {
    model_.open_failed(request, error);
    answer_error(notification, error);
}

void supervisor::answer_device_open(const seccomp_notif &notification, const call_facts &facts) {
    const node_status node = model_.node();
    int error = open_precheck(node, facts.flags);
    if (error == 0 && resolution_.trailing_slash && node.kind != node_kind::directory) error = ENOTDIR;
    if (error != 0) {
        answer_error(notification, error);
        return;
    }
    const pid_t pid = callers_.process(caller_of(notification));
    if (!valid(notification)) return;
    const open_request request{caller_of(notification), pid, facts.flags};
    if (const int refusal = model_.accept_open(request)) {
        answer_error(notification, refusal);
        return;
    }
    if (connections_->full()) {
        open_failed(request, notification, ENFILE);
        return;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        open_failed(request, notification, errno);
        return;
    }
    const int driver = ends[0];
    const int client = ends[1];
    struct stat client_status;
    if ((facts.flags & O_NONBLOCK) != 0) fcntl(client, F_SETFL, O_NONBLOCK);
    // Where reads are not trapped, one on a descriptor not open for reading
    // then sees end of file, not an event; where they are, it fails with EBADF.
    if (!may_read(facts.flags & O_ACCMODE)) shutdown(client, SHUT_RD);
    fstat(client, &client_status);
    // In the table before the answer: the client may write at once, and
    // its write may be received elsewhere while this open finishes.
    const connection_id id =
        connections_->add(static_cast<std::uint64_t>(client_status.st_ino), facts.flags & O_ACCMODE);
    const int installed = answer_with_descriptor(listener_, notification.id, client, (facts.flags & O_CLOEXEC) != 0);
    // The driver end must see end of file once the client's copies close.
    close(client);
    if (installed < 0) {
        connections_->withdraw(id);
        close(driver);
        if (installed == -ENOENT) {
            target_gone_ = true;
        } else {
            open_failed(request, notification, -installed);
        }
        return;
    }
    model_.connected({id, caller_of(notification), pid, facts.flags, driver});
}

std::optional<supervisor::connection_entry> supervisor::device_of(pid_t tid, int fd, pid_t &pid, int *status_flags,
                                                                  bool *proven) {
    pid = tid;
    if (status_flags != nullptr) *status_flags = -1;
    if (proven != nullptr) *proven = false;
    if (fd < 0 || connections_->empty()) return std::nullopt;
    // A copy of a FUSE file's descriptor asks its server on fstat and close.
    const published_access watched(tid);
    const int copy = callers_.copy_descriptor(tid, fd, pid, proven);
    if (copy < 0) return std::nullopt;
    struct stat status;
    const bool socket = fstat(copy, &status) == 0 && S_ISSOCK(status.st_mode);
    if (socket && status_flags != nullptr) *status_flags = fcntl(copy, F_GETFL);
    close(copy);
    if (!socket) return std::nullopt;
    return connections_->find(static_cast<std::uint64_t>(status.st_ino));
}

bool supervisor::gather_write_bytes(const seccomp_notif &notification, call_facts &facts, std::byte *out) {
    const seccomp_data &data = notification.data;
    const auto &a = data.args;
    const pid_t tid = caller_of(notification);
    if (is_single_buffer_write(data.nr)) {
        facts.length = a[2];
        const std::size_t shown = read_target_prefix(tid, a[1], out, std::min<std::uint64_t>(a[2], max_write_shown));
        facts.bytes = {out, shown};
        return true;
    }
    std::uint64_t pieces_address = a[1];
    std::uint64_t piece_count = a[2];
    if (data.nr == __NR_sendmsg || data.nr == __NR_sendmmsg) {
        // sendmmsg: the first message stands for the call in the record.
        msghdr message{};
        if (data.nr == __NR_sendmmsg && a[2] == 0) return true;
        if (!read_target(tid, a[1], &message, sizeof message)) return true;
        pieces_address = reinterpret_cast<std::uint64_t>(message.msg_iov);
        piece_count = message.msg_iovlen;
    }
    if (piece_count > IOV_MAX) return false;
    // Read in batches: the length counts every piece, the bytes fill up to max_write_shown.
    iovec pieces[max_pieces_per_read];
    std::size_t shown = 0;
    bool whole = true;  // the bytes shown so far are all the bytes before them
    for (std::uint64_t first = 0; first < piece_count; first += max_pieces_per_read) {
        const std::size_t count = std::min<std::uint64_t>(piece_count - first, max_pieces_per_read);
        if (!read_target(tid, pieces_address + first * sizeof(iovec), pieces, count * sizeof(iovec))) return true;
        for (std::size_t i = 0; i < count; ++i) {
            facts.length += pieces[i].iov_len;
            const std::size_t want = std::min<std::size_t>(pieces[i].iov_len, max_write_shown - shown);
            if (!whole || want == 0) continue;
            const std::size_t got =
                read_target_prefix(tid, reinterpret_cast<std::uint64_t>(pieces[i].iov_base), out + shown, want);
            shown += got;
            whole = got == want;
        }
    }
    facts.bytes = {out, shown};
    return true;
}

// sendfile(out, in, ...) and splice(in, off_in, out, ...): 0 when neither
// end is the device, else the errno the driver's node gives.
int supervisor::judge_transfer(const seccomp_notif &notification) {
    const auto &a = notification.data.args;
    const bool sendfile = is_sendfile_call(notification.data.nr);
    const int from = as_fd(sendfile ? a[1] : a[0]);
    const int to = as_fd(sendfile ? a[0] : a[2]);
    pid_t pid;
    if (const auto device = device_of(caller_of(notification), from, pid)) {
        return may_read(device->access) ? EINVAL : EBADF;
    }
    if (const auto device = device_of(caller_of(notification), to, pid)) {
        return may_write(device->access) ? EINVAL : EBADF;
    }
    return 0;
}

// io_submit: a device has no asynchronous reads or writes, so a batch
// that names it is refused whole (EINVAL) rather than partly submitted.
int supervisor::judge_aio_submit(const seccomp_notif &notification) {
    const auto &a = notification.data.args;
    const pid_t tid = caller_of(notification);
    const auto count = static_cast<std::int64_t>(a[1]);
    std::uint64_t blocks[max_pieces_per_read];
    for (std::int64_t first = 0; first < count; first += max_pieces_per_read) {
        const std::size_t batch = static_cast<std::size_t>(std::min<std::int64_t>(count - first, max_pieces_per_read));
        // Past what can be read, the kernel stops too (EFAULT).
        if (!read_target(tid, a[2] + static_cast<std::uint64_t>(first) * sizeof(std::uint64_t), blocks,
                         batch * sizeof(std::uint64_t)))
            return 0;
        for (std::size_t i = 0; i < batch; ++i) {
            iocb block{};
            if (!read_target(tid, blocks[i], &block, sizeof block)) return 0;
            pid_t pid;
            if (device_of(tid, static_cast<int>(block.aio_fildes), pid)) return EINVAL;
        }
    }
    return 0;
}

bool supervisor::gather_descriptor_call(const seccomp_notif &notification, gathering &found, std::byte *bytes) {
    const seccomp_data &data = notification.data;
    const long nr = data.nr;
    call_facts &facts = found.facts;
    facts = facts_of(call_kind::other, nr, as_fd(data.args[0]));
    if (is_write_call(nr)) {
        facts.kind = call_kind::write;
    } else if (nr == __NR_read) {
        facts.kind = call_kind::read;
        facts.length = data.args[2];
    } else if (is_fstat_call(nr)) {
        facts.kind = call_kind::status_of_fd;
    } else if (is_fcntl_call(nr)) {
        facts.kind = call_kind::fcntl;
        facts.command = static_cast<long>(data.args[1]);
        facts.flags = static_cast<int>(data.args[2]);
    } else if (nr == __NR_close) {
        facts.kind = call_kind::close;
    }
    const pid_t tid = caller_of(notification);
    found.pid = tid;
    found.flags_asked = facts.kind == call_kind::fcntl && facts.command == F_GETFL;
    const bool recording = recorder_ != nullptr && recorder_->recording();
    // A short write from one buffer is read before its descriptor is told:
    // a copy through a handle that pins the caller then proves both were
    // the caller's, and the call needs no check afterwards (the trigger's
    // path). The read costs what the check would have, and no more; with no
    // device open there is nothing to tell, and nothing is read.
    const bool read_first = !connections_->empty() && is_single_buffer_write(nr) &&
                            read_in_one(data.args[1], std::min<std::uint64_t>(data.args[2], max_write_shown));
    if (read_first) found.judged = gather_write_bytes(notification, facts, bytes);
    bool proven = false;
    if (is_transfer_call(nr)) {
        found.refusal = judge_transfer(notification);
    } else if (nr == __NR_io_submit) {
        found.refusal = judge_aio_submit(notification);
    } else {
        found.device = device_of(tid, facts.fd, found.pid, found.flags_asked ? &found.status_flags : nullptr,
                                 read_first ? &proven : nullptr);
    }
    facts.device = found.device ? found.device->id : 0;
    if (!read_first && facts.kind == call_kind::write && (facts.device != 0 || recording)) {
        found.judged = gather_write_bytes(notification, facts, bytes);
    }
    return proven || valid(notification);
}

void supervisor::decide_descriptor_call(const seccomp_notif &notification, const gathering &found) {
    const seccomp_data &data = notification.data;
    const long nr = data.nr;
    const call_facts &facts = found.facts;
    const pid_t tid = caller_of(notification);
    const pid_t pid = found.pid;
    const auto &device = found.device;
    const bool judged = found.judged;
    record(facts);
    if (found.refusal != 0) {
        answer_error(notification, found.refusal);
        return;
    }
    if (!device) {
        answer_continue(notification);
        return;
    }
    if (device->access == path_access) {
        // Only what O_PATH allows: its status, its flags, closing it.
        if (facts.kind == call_kind::status_of_fd) {
            answer_descriptor_status(notification, false, data.args[1]);
        } else if (found.flags_asked) {
            answer_value(notification, path_access);
        } else if (facts.kind == call_kind::close || (facts.kind == call_kind::fcntl && facts.command != F_SETFL)) {
            answer_continue(notification);
        } else {
            answer_error(notification, EBADF);
        }
        return;
    }
    // As the kernel orders its checks: not a socket, at an offset, then the
    // access mode, then the driver.
    if (is_socket_call(nr)) {
        answer_error(notification, ENOTSOCK);
        return;
    }
    if (at_offset(data)) {
        answer_continue(notification);
        return;
    }
    if ((facts.kind == call_kind::write && !may_write(device->access)) ||
        (is_read_call(nr) && !may_read(device->access))) {
        answer_error(notification, EBADF);
        return;
    }
    verdict decision;
    switch (facts.kind) {
    case call_kind::write:
        if (judged)
            decision =
                model_.device_write({facts.device, tid, pid, facts.bytes, static_cast<std::size_t>(facts.length)});
        break;
    case call_kind::status_of_fd: answer_descriptor_status(notification, false, data.args[1]); return;
    case call_kind::fcntl:
        if (facts.command == F_GETFL) decision = model_.device_other({facts.device, tid, op::get_flags});
        if (facts.command == F_SETFL) decision = model_.device_other({facts.device, tid, op::set_flags});
        break;
    case call_kind::close:
        decision = model_.device_other({facts.device, tid, op::close});
        // A failing close still closes; only our own table can be closed from here.
        if (decision.fails() && pid == getpid()) {
            close(facts.fd);
        } else {
            decision = verdict::proceed();
        }
        break;
    default:
        if (is_read_call(nr)) decision = model_.device_other({facts.device, tid, op::read});
        break;
    }
    if (decision.fails()) {
        answer_error(notification, decision.error);
    } else if (found.flags_asked && found.status_flags >= 0) {
        // The socket is open both ways; the node reports the mode it was opened with.
        answer_value(notification, (found.status_flags & ~O_ACCMODE) | device->access);
    } else if (facts.kind == call_kind::write && judged && decision.deliver_at_most < facts.length) {
        answer_short_write(notification, facts, std::min(decision.deliver_at_most, facts.bytes.size()));
    } else if (facts.kind == call_kind::write && judged && !deliver_writes_ && facts.bytes.size() == facts.length) {
        // Every byte was read, so the kernel has nothing left to refuse.
        answer_value(notification, static_cast<std::int64_t>(facts.length));
    } else {
        answer_continue(notification);
    }
}

void supervisor::answer_short_write(const seccomp_notif &notification, const call_facts &facts, std::size_t count) {
    if (count == 0 || !deliver_writes_) {
        answer_value(notification, static_cast<std::int64_t>(count));
        return;
    }
    // Delivered through a copy of the writer's own descriptor, so the
    // record arrives exactly as a short write would leave it.
    pid_t pid;
    const int copy = callers_.copy_descriptor(caller_of(notification), facts.fd, pid);
    const ssize_t sent = copy < 0 ? -1 : send(copy, facts.bytes.data(), count, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int error = errno;
    if (copy >= 0) close(copy);
    if (sent < 0) {
        answer_error(notification, error);
    } else {
        answer_value(notification, sent);
    }
}

}  // namespace revozavoz::emulator
