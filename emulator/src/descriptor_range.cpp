#include "descriptor_range.hpp"

#include "syscall_classes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

int descriptor_range::lowest_free(pid_t tid, int at) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(tid));
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return -EMFILE;
    used_.reset();
    int below = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, directory, listing_, sizeof listing_);
        if (got <= 0) {
            close(directory);
            if (got < 0) return -EMFILE;
            break;
        }
        for (long offset = 0; offset < got;) {
            const auto *entry = reinterpret_cast<const linux_dirent64 *>(listing_ + offset);
            offset += entry->d_reclen;
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
            if (fd < device_fd_first) {
                ++below;
            } else if (fd < device_fd_end) {
                used_.set(static_cast<std::size_t>(fd - device_fd_first));
            }
        }
    }
    if (device_fd_first - below < device_fd_spare_below) return -EMFILE;
    for (int n = std::max(at, device_fd_first); n < device_fd_end; ++n) {
        if (!used_.test(static_cast<std::size_t>(n - device_fd_first))) return n;
    }
    return -EMFILE;
}

}  // namespace revozavoz::emulator
