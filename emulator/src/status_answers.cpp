// Answering a status query of the emulated node, or of a descriptor of it,
// with the status the model gives, in the layout the caller's call fills.
#include "call_decoder.hpp"
#include "fake_node.hpp"
#include "kernel_stat.hpp"
#include "supervisor.hpp"
#include "target_memory.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace revozavoz::emulator {

answer supervisor::device_status(const seccomp_notif &notification, const call_facts &facts, std::uint64_t buffer) {
    // The node is asked for afresh at each query, so a node that has changed or gone since the
    // last one shows at once. resolution_ has to be the walk of this same call's path.
    const node_status node = model_.node();
    // A trailing slash asks for a directory: with one, a character device gives ENOTDIR and a
    // missing node ENOENT, while a directory goes on to its status.
    if (resolution_.trailing_slash && node.kind != node_kind::directory)
        return answer::error(node.kind == node_kind::missing ? ENOENT : ENOTDIR);
    return status_answer(notification, node, facts.kind, facts.flags, buffer);
}

answer supervisor::descriptor_status(const seccomp_notif &notification, bool statx, std::uint64_t buffer) {
    // A descriptor is of what was opened: the device (or what the link led
    // to), whatever the node has become since.
    node_status node = model_.node();
    // An open descriptor outlives its name, so these two kinds must not turn an fstat into ENOENT
    // or into a directory's status.
    if (node.kind == node_kind::missing || node.kind == node_kind::directory) node.kind = node_kind::char_device;
    // Flags of 0 and the kind status both mean following a link, as a descriptor is already past
    // it.
    return status_answer(notification, node, statx ? call_kind::statx : call_kind::status, 0, buffer);
}

// Fills the structure in our own memory first and copies it to the caller only when that went
// without error, so a failed query leaves the caller's buffer untouched.
answer supervisor::status_answer(const seccomp_notif &notification, const node_status &node, call_kind kind, int flags,
                                 std::uint64_t buffer) {
    int error = 0;
    bool written = false;
    if (kind == call_kind::statx) {
        struct statx status;
        error = fake_statx(node, (flags & AT_SYMLINK_NOFOLLOW) == 0, status);
        if (error == 0) written = write_target(caller_of(notification), buffer, &status, sizeof status);
    } else {
        struct stat status;
        // Only the kind decides here whether a link is followed; flags counts for statx alone.
        error = fake_stat(node, kind == call_kind::status, status);
        const stat_layout layout = stat_layout_of(notification.data.nr);
        if (error == 0 && layout == stat_layout::libc) {
            written = write_target(caller_of(notification), buffer, &status, sizeof status);
        } else if (error == 0) {
            // Device numbers go over split into major and minor, so that kernel_stat needs nothing
            // of libc's struct stat.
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
    // An error found earlier wins: written is false then too, and EFAULT is only for a buffer that
    // could not be written.
    if (error == 0 && !written) error = EFAULT;
    return error != 0 ? answer::error(error) : answer::value(0);
}

}  // namespace revozavoz::emulator
