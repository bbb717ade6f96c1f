/*
 * Turns the raw argument registers of a seccomp notification into path_call and call_facts values;
 * nothing is answered here. Calls that name a path go through decode_path_call, calls whose first
 * argument is a descriptor through decode_descriptor_call. For a write, the latter gives only kind
 * and descriptor, and read_write_bytes then adds length and bytes to the same facts. The caller's
 * memory is read only there and for openat2's argument struct.
 */
#include "call_decoder.hpp"

#include "syscall_classes.hpp"
#include "target_memory.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>

namespace revozavoz::emulator {

// The path stays an address in the caller's memory. A number outside the switch comes back with
// known false, an unusable openat2 struct with error set; both return before follow_last is
// settled.
path_call decode_path_call(const seccomp_notif &notification) {
    const seccomp_data &data = notification.data;
    const auto &a = data.args;
    path_call call;
    call_facts &facts = call.facts;
    // AT_FDCWD stands for the legacy calls, which take no directory descriptor; the *at cases
    // overwrite it.
    facts = facts_of(call_kind::other, data.nr, AT_FDCWD);
    // The legacy calls (not on every architecture): (path, status buffer) and (path, flags).
    [[maybe_unused]] const auto path_and_buffer = [&](call_kind kind) {
        facts.kind = kind;
        call.path_address = a[0];
        call.buffer = a[1];
    };
    [[maybe_unused]] const auto path_and_flags = [&](int flags) {
        facts.kind = call_kind::open;
        call.path_address = a[0];
        facts.flags = flags;
    };
    switch (data.nr) {
#ifdef __NR_stat
    case __NR_stat: path_and_buffer(call_kind::status); break;
#endif
#ifdef __NR_lstat
    case __NR_lstat: path_and_buffer(call_kind::status_no_follow); break;
#endif
#ifdef __NR_open
    case __NR_open: path_and_flags(static_cast<int>(a[1])); break;
#endif
#ifdef __NR_creat
    // creat's second argument is a mode, so its flags are the fixed ones it implies.
    case __NR_creat: path_and_flags(O_CREAT | O_WRONLY | O_TRUNC); break;
#endif
#ifdef __NR_fstatat64
    case __NR_stat64: path_and_buffer(call_kind::status); break;
    case __NR_lstat64: path_and_buffer(call_kind::status_no_follow); break;
    case __NR_fstatat64:
#endif
#ifdef __NR_newfstatat
    case __NR_newfstatat:
#endif
        facts.fd = as_fd(a[0]);
        call.path_address = a[1];
        call.buffer = a[2];
        facts.kind = (a[3] & AT_SYMLINK_NOFOLLOW) != 0 ? call_kind::status_no_follow : call_kind::status;
        call.empty_path_allowed = (a[3] & AT_EMPTY_PATH) != 0;
        break;
    case __NR_statx:
        facts.kind = call_kind::statx;
        facts.fd = as_fd(a[0]);
        call.path_address = a[1];
        facts.flags = static_cast<int>(a[2]);
        // Argument 3 is statx's field mask, so the buffer comes one later.
        call.buffer = a[4];
        call.empty_path_allowed = (a[2] & AT_EMPTY_PATH) != 0;
        break;
    case __NR_openat:
        facts.kind = call_kind::open;
        facts.fd = as_fd(a[0]);
        call.path_address = a[1];
        facts.flags = static_cast<int>(a[2]);
        break;
    case __NR_openat2: {
        facts.kind = call_kind::open;
        facts.fd = as_fd(a[0]);
        call.path_address = a[1];
        open_how how{};
        // The caller states the struct's size; one too small to hold the flags, say 4 bytes, is
        // refused before any read.
        if (a[3] < sizeof how.flags) {
            call.error = EINVAL;
            return call;
        }
        // The min keeps a larger size from overrunning how. A smaller one leaves the rest zero: 8
        // bytes bring the flags, and resolve stays 0.
        if (!read_target(caller_of(notification), a[2], &how, std::min<std::uint64_t>(a[3], sizeof how))) {
            call.error = EFAULT;
            return call;
        }
        facts.flags = static_cast<int>(how.flags);
        call.rules.in_root = (how.resolve & RESOLVE_IN_ROOT) != 0;
        call.rules.beneath = (how.resolve & RESOLVE_BENEATH) != 0;
        call.rules.no_symlinks = (how.resolve & RESOLVE_NO_SYMLINKS) != 0;
        call.rules.no_magic_links = (how.resolve & RESOLVE_NO_MAGICLINKS) != 0;
        break;
    }
    default: call.known = false; return call;
    }
    const bool open = facts.kind == call_kind::open;
    // The kind is tested first because facts.flags holds AT_ bits for statx but O_ bits for an
    // open. O_CREAT alone still follows a final link; only together with O_EXCL does it not.
    if (facts.kind == call_kind::status_no_follow ||
        (facts.kind == call_kind::statx && (facts.flags & AT_SYMLINK_NOFOLLOW) != 0) ||
        (open && ((facts.flags & O_NOFOLLOW) != 0 || (facts.flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)))) {
        call.rules.follow_last = false;
    }
    return call;
}

call_facts decode_descriptor_call(const seccomp_data &data) {
    const long nr = data.nr;
    call_facts facts = facts_of(call_kind::other, nr, as_fd(data.args[0]));
    if (is_write_call(nr)) {
        facts.kind = call_kind::write;
    } else if (nr == __NR_read) {
        facts.kind = call_kind::read;
        // The length asked for, not what the read will return.
        facts.length = data.args[2];
    } else if (is_fstat_call(nr)) {
        facts.kind = call_kind::status_of_fd;
    } else if (is_fcntl_call(nr)) {
        facts.kind = call_kind::fcntl;
        // The kernel reads the command's low 32 bits, as the filter does.
        facts.command = static_cast<long>(static_cast<std::uint32_t>(data.args[1]));
        facts.flags = static_cast<int>(data.args[2]);
    } else if (nr == __NR_close) {
        facts.kind = call_kind::close;
    }
    return facts;
}

// False means only that there are more than IOV_MAX pieces; unreadable memory still gives true.
// The caller provides max_write_shown bytes at out and keeps them alive as long as facts.bytes,
// which points into them. The length must start at 0, since pieces are added to it.
bool read_write_bytes(pid_t tid, const seccomp_data &data, call_facts &facts, std::byte *out) {
    const auto &a = data.args;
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
        // An mmsghdr begins with its msghdr, so one read suits both calls.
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
            // With 10 bytes of room left, a piece of 30 adds 30 to the length and 10 to the bytes;
            // later pieces then want 0 and only count.
            const std::size_t want = std::min<std::size_t>(pieces[i].iov_len, max_write_shown - shown);
            if (!whole || want == 0) continue;
            const std::size_t got =
                read_target_prefix(tid, reinterpret_cast<std::uint64_t>(pieces[i].iov_base), out + shown, want);
            shown += got;
            // After a short read nothing more is appended, so the bytes shown are a true beginning
            // of the write, without a gap.
            whole = got == want;
        }
    }
    facts.bytes = {out, shown};
    return true;
}

}  // namespace revozavoz::emulator
