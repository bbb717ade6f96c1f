// Judging a call on a descriptor: whether it is one of the device's (the
// client end of a connection handed out), and then what the node would do
// with it, asking the model where the driver decides.
#include "call_decoder.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace revozavoz::emulator {

std::optional<supervisor::connection_entry> supervisor::device_of(pid_t tid, int fd, pid_t &pid, int *status_flags,
                                                                  bool *proven) {
    pid = tid;
    if (status_flags != nullptr) *status_flags = -1;
    if (proven != nullptr) *proven = false;
    // Every device descriptor lies in the range (descriptor_range): one
    // outside it is not the device's, and needs no look.
    if (!in_device_range(static_cast<std::uint64_t>(fd)) || connections_->empty()) return std::nullopt;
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

// sendmsg and sendmmsg: whether a message passes a device descriptor over
// SCM_RIGHTS. The copy received would lie outside the range, where no call
// on it is seen: such a message is refused.
bool supervisor::passes_device(const seccomp_notif &notification) {
    const auto &a = notification.data.args;
    const pid_t tid = caller_of(notification);
    const bool many = notification.data.nr == __NR_sendmmsg;
    // Past UIO_MAXIOV messages the kernel sends none.
    const std::uint64_t count = many ? std::min<std::uint64_t>(a[2], 1024) : 1;
    alignas(cmsghdr) std::byte control[2048];
    for (std::uint64_t i = 0; i < count; ++i) {
        msghdr message{};
        // What cannot be read the kernel cannot send either (EFAULT).
        if (!read_target(tid, a[1] + i * (many ? sizeof(mmsghdr) : sizeof(msghdr)), &message, sizeof message))
            return false;
        if (message.msg_control == nullptr || message.msg_controllen == 0) continue;
        // The kernel takes the whole of it, and a unix socket skips the
        // parts of other levels: rights past what is looked at are unseen.
        if (message.msg_controllen > sizeof control) return true;
        message.msg_controllen = read_target_prefix(tid, reinterpret_cast<std::uint64_t>(message.msg_control), control,
                                                    std::min(sizeof control, message.msg_controllen));
        message.msg_control = control;
        for (cmsghdr *part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
            // A header shorter than itself: the kernel sends nothing (EINVAL).
            if (part->cmsg_len < CMSG_LEN(0)) break;
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
            // No further than what was read.
            const auto room = static_cast<std::size_t>(reinterpret_cast<const unsigned char *>(control) +
                                                       message.msg_controllen - CMSG_DATA(part));
            const std::size_t fds = std::min<std::size_t>(part->cmsg_len - CMSG_LEN(0), room) / sizeof(int);
            for (std::size_t k = 0; k < fds; ++k) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(part) + k * sizeof(int), sizeof fd);
                pid_t pid;
                if (device_of(tid, fd, pid)) return true;
            }
        }
    }
    return false;
}

// dup, dup2, dup3, F_DUPFD and F_DUPFD_CLOEXEC, where the copy is ours to
// place: a device descriptor's copy lies in the range too, and any copy in
// the range is installed under descriptor_range's lock. A device
// descriptor is not copied outside the range (EBADF).
std::optional<answer> supervisor::judge_copy(const seccomp_notif &notification, const gathering &found) {
    const auto &a = notification.data.args;
    const long nr = notification.data.nr;
    const call_facts &facts = found.facts;
    const bool fcntl_copy =
        facts.kind == call_kind::fcntl && (facts.command == F_DUPFD || facts.command == F_DUPFD_CLOEXEC);
    if (!is_dup_call(nr) && !fcntl_copy) return std::nullopt;
    const bool device = found.device.has_value();
    int at = device_fd_first;
    bool exact = false;
    bool close_on_exec = false;
    if (fcntl_copy) {
        // A negative least number: the kernel's EINVAL.
        if (static_cast<std::int32_t>(a[2]) < 0 || (!device && !in_device_range(a[2]))) return answer::continue_call();
        if (static_cast<std::int64_t>(static_cast<std::int32_t>(a[2])) >= device_fd_end) return answer::error(EBADF);
        at = std::max(device_fd_first, static_cast<int>(a[2]));
        close_on_exec = facts.command == F_DUPFD_CLOEXEC;
    } else if (nr != __NR_dup) {
        if (as_fd(a[0]) == as_fd(a[1])) return answer::continue_call();  // dup2's no-op, dup3's EINVAL
        if (!in_device_range(a[1])) return device ? answer::error(EBADF) : answer::continue_call();
        if (nr == __NR_dup3 && (a[2] & ~static_cast<std::uint64_t>(O_CLOEXEC)) != 0) return answer::error(EINVAL);
        at = as_fd(a[1]);
        exact = true;
        close_on_exec = nr == __NR_dup3 && (a[2] & O_CLOEXEC) != 0;
    } else if (!device) {
        return answer::continue_call();
    }
    pid_t pid;
    const int copy = callers_.copy_descriptor(caller_of(notification), facts.fd, pid);
    if (copy < 0) return answer::error(errno == ESRCH ? EBADF : errno);
    owed_.copy = copy;
    owed_.copy_of = caller_of(notification);
    return answer::descriptor(copy, close_on_exec, at, exact);
}

bool supervisor::gather_descriptor_call(const seccomp_notif &notification, gathering &found, std::byte *bytes) {
    const seccomp_data &data = notification.data;
    const long nr = data.nr;
    call_facts &facts = found.facts;
    facts = decode_descriptor_call(data);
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
    if (read_first) found.judged = read_write_bytes(tid, data, facts, bytes);
    bool proven = false;
    if (is_transfer_call(nr)) {
        found.refusal = judge_transfer(notification);
    } else if (nr == __NR_io_submit) {
        found.refusal = judge_aio_submit(notification);
    } else if ((nr == __NR_sendmsg || nr == __NR_sendmmsg) && !connections_->empty() && passes_device(notification)) {
        found.refusal = EPERM;
    } else {
        found.device = device_of(tid, facts.fd, found.pid, found.flags_asked ? &found.status_flags : nullptr,
                                 read_first ? &proven : nullptr);
    }
    facts.device = found.device ? found.device->id : 0;
    if (!read_first && facts.kind == call_kind::write && (facts.device != 0 || recording)) {
        found.judged = read_write_bytes(tid, data, facts, bytes);
    }
    return proven || valid(notification);
}

// Only what O_PATH allows: its status, its flags, closing it.
answer supervisor::path_handle_call(const seccomp_notif &notification, const gathering &found) {
    const call_facts &facts = found.facts;
    if (facts.kind == call_kind::status_of_fd) return descriptor_status(notification, false, notification.data.args[1]);
    if (found.flags_asked) return answer::value(path_access);
    if (facts.kind == call_kind::close || (facts.kind == call_kind::fcntl && facts.command != F_SETFL))
        return answer::continue_call();
    return answer::error(EBADF);
}

answer supervisor::judge_descriptor_call(const seccomp_notif &notification, const gathering &found) {
    const seccomp_data &data = notification.data;
    const long nr = data.nr;
    const call_facts &facts = found.facts;
    const pid_t tid = caller_of(notification);
    const auto &device = found.device;
    const bool judged = found.judged;
    record(facts);
    if (nr == __NR_close) range_->closing(callers_.process(tid), as_fd(data.args[0]));
    if (nr == __NR_close_range) range_->closing_some(callers_.process(tid));
    if (found.refusal != 0) return answer::error(found.refusal);
    if (const std::optional<answer> copied = judge_copy(notification, found)) return *copied;
    if (!device) return answer::continue_call();
    if (device->access == path_access) return path_handle_call(notification, found);
    // As the kernel orders its checks: not a socket, at an offset, then the
    // access mode, then the driver.
    if (is_socket_call(nr)) return answer::error(ENOTSOCK);
    if (at_offset(data)) return answer::continue_call();
    if ((facts.kind == call_kind::write && !may_write(device->access)) ||
        (is_read_call(nr) && !may_read(device->access)))
        return answer::error(EBADF);
    verdict decision;
    switch (facts.kind) {
    case call_kind::write:
        if (judged)
            decision = model_.device_write(
                {facts.device, tid, found.pid, facts.bytes, static_cast<std::size_t>(facts.length)});
        break;
    case call_kind::status_of_fd: return descriptor_status(notification, false, data.args[1]);
    case call_kind::fcntl:
        if (facts.command == F_GETFL) decision = model_.device_other({facts.device, tid, op::get_flags});
        if (facts.command == F_SETFL) decision = model_.device_other({facts.device, tid, op::set_flags});
        break;
    case call_kind::close:
        decision = model_.device_other({facts.device, tid, op::close});
        // A failing close still closes; only our own table can be closed from here.
        if (decision.fails() && found.pid == getpid()) {
            close(facts.fd);
        } else {
            decision = verdict::proceed();
        }
        break;
    default:
        if (is_read_call(nr)) decision = model_.device_other({facts.device, tid, op::read});
        break;
    }
    if (decision.fails()) return answer::error(decision.error);
    // The socket is open both ways; the node reports the mode it was opened with.
    if (found.flags_asked && found.status_flags >= 0)
        return answer::value((found.status_flags & ~O_ACCMODE) | device->access);
    if (facts.kind == call_kind::write && judged && decision.deliver_at_most < facts.length)
        return short_write(notification, facts, std::min(decision.deliver_at_most, facts.bytes.size()));
    // Every byte was read, so the kernel has nothing left to refuse.
    if (facts.kind == call_kind::write && judged && !deliver_writes_ && facts.bytes.size() == facts.length)
        return answer::value(static_cast<std::int64_t>(facts.length));
    return answer::continue_call();
}

answer supervisor::short_write(const seccomp_notif &notification, const call_facts &facts, std::size_t count) {
    if (count == 0 || !deliver_writes_) return answer::value(static_cast<std::int64_t>(count));
    // Delivered through a copy of the writer's own descriptor, so the
    // record arrives exactly as a short write would leave it.
    pid_t pid;
    const int copy = callers_.copy_descriptor(caller_of(notification), facts.fd, pid);
    const ssize_t sent = copy < 0 ? -1 : send(copy, facts.bytes.data(), count, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int error = errno;
    if (copy >= 0) close(copy);
    return sent < 0 ? answer::error(error) : answer::value(sent);
}

}  // namespace revozavoz::emulator
