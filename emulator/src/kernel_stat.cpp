// Kept apart: <asm/stat.h> and the C library's <sys/stat.h> both define
// struct stat.
#include "kernel_stat.hpp"

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>

#if defined(__arm__)
#include <asm/stat.h>
#endif

namespace revozavoz::emulator {

// The system call's number tells which struct the caller's buffer was made for. Off arm nr is not
// read and the answer is the C library's layout.
stat_layout stat_layout_of([[maybe_unused]] long nr) {
#if defined(__arm__)
    if (nr == __NR_stat64 || nr == __NR_lstat64 || nr == __NR_fstatat64 || nr == __NR_fstat64)
        return stat_layout::kernel_stat64;
    if (nr == __NR_stat || nr == __NR_lstat || nr == __NR_fstat) return stat_layout::kernel_stat;
#endif
    return stat_layout::libc;
}

#if defined(__arm__)
namespace {

// The kernel's encodings: huge_encode_dev for stat64, old_encode_dev for stat.
unsigned long long new_encoding(unsigned major, unsigned minor) {
    // The minor is split around the major: its low 8 bits at the bottom, the major from bit 8, the
    // rest of the minor from bit 20. Major 10 with minor 300 (0x12c) gives 0x100a2c. The casts
    // widen before the shifts, so that high bits are not lost.
    return (minor & 0xffU) | (static_cast<unsigned long long>(major) << 8) |
           (static_cast<unsigned long long>(minor & ~0xffU) << 12);
}

}  // namespace
#endif

int kernel_stat(stat_layout layout, [[maybe_unused]] const stat_fields &fields, [[maybe_unused]] std::byte *out,
                std::size_t &size) {
    // Set first, so that every return that writes nothing to out also reports 0 bytes.
    size = 0;
#if defined(__arm__)
    if (layout == stat_layout::kernel_stat64) {
        static_assert(sizeof(struct stat64) <= kernel_stat_capacity);
        struct stat64 status;
        // Fields not set below, the times among them, and padding go out as zeros instead of
        // leftover stack bytes.
        std::memset(&status, 0, sizeof status);
        status.st_dev = new_encoding(fields.dev_major, fields.dev_minor);
        // The inode number is stored twice: __st_ino has room for the low 32 bits only, st_ino for
        // all 64.
        status.__st_ino = static_cast<unsigned long>(fields.ino);
        status.st_ino = fields.ino;
        status.st_mode = fields.mode;
        status.st_nlink = fields.nlink;
        status.st_rdev = new_encoding(fields.rdev_major, fields.rdev_minor);
        status.st_size = static_cast<long long>(fields.size);
        status.st_blksize = fields.blksize;
        std::memcpy(out, &status, sizeof status);
        size = sizeof status;
        return 0;
    }
    if (layout == stat_layout::kernel_stat) {
        static_assert(sizeof(struct stat) <= kernel_stat_capacity);
        // Checked before anything is narrowed. Major and minor have 8 bits each here, so minor 255
        // passes and 256 gives EOVERFLOW; the size may reach 0x7fffffff, the largest signed 32-bit
        // offset.
        if (fields.dev_major > 0xff || fields.dev_minor > 0xff || fields.rdev_major > 0xff ||
            fields.rdev_minor > 0xff || fields.ino > 0xffffffffU || fields.size > 0x7fffffffU)
            return EOVERFLOW;
        struct stat status;
        std::memset(&status, 0, sizeof status);
        // The check above keeps the minor from running into the major's bits: major 10, minor 130
        // gives 0xa82.
        status.st_dev = (fields.dev_major << 8) | fields.dev_minor;
        status.st_ino = static_cast<unsigned long>(fields.ino);
        status.st_mode = static_cast<unsigned short>(fields.mode);
        status.st_nlink = static_cast<unsigned short>(fields.nlink);
        status.st_rdev = (fields.rdev_major << 8) | fields.rdev_minor;
        status.st_size = static_cast<unsigned long>(fields.size);
        status.st_blksize = fields.blksize;
        // Copied as bytes, so out needs no particular alignment, only room for
        // kernel_stat_capacity bytes.
        std::memcpy(out, &status, sizeof status);
        size = sizeof status;
        return 0;
    }
#endif
    // For the C library's layout, 0 with size 0 means that nothing was written to out; a kernel
    // layout asked for off arm gives ENOSYS.
    return layout == stat_layout::libc ? 0 : ENOSYS;
}

}  // namespace revozavoz::emulator
