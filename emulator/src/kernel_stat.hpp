// The kernel's own stat layouts where the C library's struct stat is not one
// of them: on 32-bit arm, stat64, lstat64 and fstatat64 fill the kernel's
// struct stat64 (the C library's struct stat has 64-bit times there), and
// stat and lstat its older struct stat.
#pragma once

#include <cstddef>
#include <cstdint>

namespace revozavoz::emulator {

enum class stat_layout { libc, kernel_stat64, kernel_stat };

stat_layout stat_layout_of(long nr);

struct stat_fields {
    unsigned dev_major, dev_minor, rdev_major, rdev_minor;
    std::uint64_t ino, size;
    std::uint32_t mode, nlink, blksize;
};

// Room for any of the layouts above.
constexpr std::size_t kernel_stat_capacity = 128;

// 0 and the layout's bytes in out (size of them in size), or EOVERFLOW
// where the older layout cannot hold a field, as the kernel answers.
int kernel_stat(stat_layout layout, const stat_fields &fields, std::byte *out, std::size_t &size);

}  // namespace revozavoz::emulator
