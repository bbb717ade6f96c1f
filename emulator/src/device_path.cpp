/*
 * Turns a path named by another thread into an absolute, collapsed one, and tells whether a path
 * ends at the machine's own device node. The base directory is read from that thread's /proc
 * links, then base and path are appended component by component to one buffer that the caller
 * supplies. Collapsing works on the text alone, so ".." after a symbolic link removes the link's
 * name; only the device check follows links on disk.
 */
#include "device_path.hpp"

#include "emulator/device.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

// Appends the components of part to out (length used, absolute, no trailing
// slash except the root itself).
bool append_components(std::string_view part, char *out, std::size_t &used, std::size_t capacity) {
    std::size_t at = 0;
    while (at < part.size()) {
        while (at < part.size() && part[at] == '/') ++at;
        std::size_t end = at;
        while (end < part.size() && part[end] != '/') ++end;
        const std::string_view component = part.substr(at, end - at);
        at = end;
        if (component.empty() || component == ".") continue;
        // With "/dev/shm" in out, used falls from 8 to 5 ("/dev/") and then to 4 ("/dev"). From
        // "/dev" the loop stops at 1, so the root slash stays.
        if (component == "..") {
            while (used > 1 && out[used - 1] != '/') --used;
            if (used > 1) --used;  // the slash before the removed component
            continue;
        }
        const std::size_t slash = used > 1 ? 1 : 0;
        // The last 1 reserves the terminator that normalise_path writes: "/dev" with "watchdog"
        // needs 4 + 1 + 8 + 1 = 14 bytes.
        if (used + slash + component.size() + 1 > capacity) return false;
        if (slash != 0) out[used++] = '/';
        std::memcpy(out + used, component.data(), component.size());
        used += component.size();
    }
    return true;
}

}  // namespace

bool normalise_path(std::string_view base, std::string_view path, char *out, std::size_t capacity) {
    if (capacity < 2) return false;
    std::size_t used = 1;
    out[0] = '/';
    const bool relative = path.empty() || path.front() != '/';
    if (relative && !append_components(base, out, used, capacity)) return false;
    if (!append_components(path, out, used, capacity)) return false;
    out[used] = '\0';
    return true;
}

int absolute_target_path(pid_t tid, int dirfd, const char *path, char *out, std::size_t capacity) {
    if (path[0] == '/') return normalise_path({}, path, out, capacity) ? 0 : ENAMETOOLONG;
    char link[64];
    if (dirfd == AT_FDCWD) {
        std::snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(tid));
    } else {
        std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(tid), dirfd);
    }
    char base[PATH_MAX];
    const ssize_t length = readlink(link, base, sizeof base - 1);
    if (length < 0) return EBADF;
    // readlink() writes no terminator; the size passed to it left a byte free for this one.
    base[length] = '\0';
    if (base[0] != '/') return ENOTDIR;  // a socket, pipe or anonymous inode
    return normalise_path(base, path, out, capacity) ? 0 : ENAMETOOLONG;
}

bool leads_to_real_device(const char *absolute_path) {
    struct stat real;
    struct stat named;
    if (stat(device_path, &real) != 0 || stat(absolute_path, &named) != 0) return false;
    // Device and inode together identify one file, whatever name led to it.
    return real.st_dev == named.st_dev && real.st_ino == named.st_ino;
}

}  // namespace revozavoz::emulator
