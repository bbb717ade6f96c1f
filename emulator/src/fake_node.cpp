/*
 * Builds the answers that stat, statx and open give about the emulated node from its configured
 * description alone. facts_of turns the node's kind into a mode, device number and size, or into
 * an errno; both status calls and the open check go through it, so they agree on whether the node
 * exists and what type it has. Nothing here keeps state, and errors are returned as errno values,
 * not set in errno.
 */
#include "fake_node.hpp"

#include <cerrno>
#include <cstring>
#include <sys/sysmacros.h>

namespace revozavoz::emulator {

namespace {

// Fixed, so that two queries agree; devtmpfs-like device and inode numbers.
const dev_t node_filesystem = makedev(0, 5);
constexpr ino_t node_inode = 0x5741;
constexpr const char link_target[] = "watchdog0";

struct node_facts {
    mode_t mode;
    dev_t rdev;
    off_t size;
};

int facts_of(const node_status &node, bool follow, node_facts &facts) {
    const dev_t device = makedev(node.major, node.minor);
    // Keeps the permission, setuid, setgid and sticky bits only, so that a configured value cannot
    // alter the file type or-ed in below.
    const mode_t permissions = node.permissions & 07777;
    switch (node.kind) {
    case node_kind::missing: return ENOENT;
    case node_kind::char_device: facts = {S_IFCHR | permissions, device, 0}; return 0;
    case node_kind::block_device: facts = {S_IFBLK | permissions, device, 0}; return 0;
    case node_kind::fifo: facts = {S_IFIFO | permissions, 0, 0}; return 0;
    case node_kind::regular_file: facts = {S_IFREG | permissions, 0, 0}; return 0;
    case node_kind::directory: facts = {S_IFDIR | permissions, 0, 4096}; return 0;
    case node_kind::symlink_to_char_device:
        if (follow) {
            facts = {S_IFCHR | permissions, device, 0};
        } else {
            // The link itself shows mode 0777 whatever permissions are configured, and its size is
            // the target's length without the terminating null: "watchdog0" gives 9.
            facts = {S_IFLNK | 0777, 0, static_cast<off_t>(sizeof link_target - 1)};
        }
        return 0;
    }
    return ENOENT;
}

}  // namespace

int fake_stat(const node_status &node, bool follow, struct stat &out) {
    node_facts facts{};
    // On an error out is left untouched.
    if (const int error = facts_of(node, follow, facts)) return error;
    std::memset(&out, 0, sizeof out);
    out.st_dev = node_filesystem;
    out.st_ino = node_inode;
    out.st_mode = facts.mode;
    out.st_nlink = S_ISDIR(facts.mode) ? 2 : 1;
    out.st_rdev = facts.rdev;
    out.st_size = facts.size;
    out.st_blksize = 4096;
    return 0;
}

int fake_statx(const node_status &node, bool follow, struct statx &out) {
    node_facts facts{};
    if (const int error = facts_of(node, follow, facts)) return error;
    std::memset(&out, 0, sizeof out);
    // Owner, group and blocks are claimed with the zeros memset left, so the node belongs to root;
    // the times are not claimed.
    out.stx_mask =
        STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_BLOCKS;
    out.stx_blksize = 4096;
    out.stx_nlink = S_ISDIR(facts.mode) ? 2 : 1;
    out.stx_mode = static_cast<__u16>(facts.mode);
    out.stx_ino = node_inode;
    out.stx_size = static_cast<__u64>(facts.size);
    out.stx_rdev_major = major(facts.rdev);
    out.stx_rdev_minor = minor(facts.rdev);
    out.stx_dev_major = major(node_filesystem);
    out.stx_dev_minor = minor(node_filesystem);
    return 0;
}

int open_precheck(const node_status &node, int flags) {
    // Must come before facts_of, which is asked to follow the link and would report the device
    // behind it.
    if (node.kind == node_kind::symlink_to_char_device && (flags & O_NOFOLLOW) != 0) return ELOOP;
    node_facts facts{};
    if (const int error = facts_of(node, true, facts)) return error;
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return EEXIST;
    // O_RDONLY is 0, so the access mode has to be masked out and compared: a read-only open gives
    // EACCES, O_WRONLY or O_RDWR gives EISDIR.
    if (S_ISDIR(facts.mode)) return (flags & O_ACCMODE) == O_RDONLY ? EACCES : EISDIR;
    if ((flags & O_DIRECTORY) != 0) return ENOTDIR;
    return 0;
}

}  // namespace revozavoz::emulator
