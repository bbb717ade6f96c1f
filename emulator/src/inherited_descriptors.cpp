#include "inherited_descriptors.hpp"

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

std::string target_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?");
}

std::string hazard_of(int fd, const std::vector<denied_device> &denied, bool as_root) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) return {};
    const std::string target = target_of(fd);
    const std::string named = "descriptor " + std::to_string(fd) + " (" + target + ")";
    if (target == "anon_inode:[io_uring]") {
        return named + " is an io_uring, whose requests no filter sees; the program would inherit it, refusing to run";
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) return {};
    if (as_root && S_ISDIR(status.st_mode)) {
        return named +
               " is a directory outside the tree's mounts, through which it could reach processes "
               "outside; the program would inherit it, refusing to run";
    }
    if (!S_ISCHR(status.st_mode)) return {};
    if (const denied_device *d = find_denied(denied, status.st_rdev)) {
        return named + " is character device " + std::to_string(major(status.st_rdev)) + ":" +
               std::to_string(minor(status.st_rdev)) + ", " + d->reason +
               "; the program would inherit a real watchdog, refusing to run";
    }
    return {};
}

// The working directory stays where it was, on the host's /proc beneath the
// tree's own: what lies below it names processes outside. So does a
// directory above it, for a mount stacked inside the host's /proc.
bool working_directory_in_proc() {
    int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Unreadable, it may be anywhere: fail closed.
    bool in_proc = here < 0;
    while (here >= 0) {
        struct statfs file_system {};
        struct stat status {};
        struct stat parent_status {};
        const int parent = openat(here, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fstatfs(here, &file_system) != 0 || fstat(here, &status) != 0 || parent < 0 ||
            fstat(parent, &parent_status) != 0 || file_system.f_type == PROC_SUPER_MAGIC) {
            in_proc = true;
        }
        close(here);
        here = parent;
        if (in_proc || (status.st_dev == parent_status.st_dev && status.st_ino == parent_status.st_ino)) break;
    }
    if (here >= 0) close(here);
    return in_proc;
}

// The tree's mount namespace starts as a copy of ours: a procfs mounted
// anywhere but /proc (a chroot's, a bind of /proc/PID) names the processes
// outside and is not covered. Empty when there is none, else where it is.
std::string other_proc_mount() {
    std::ifstream mounts("/proc/self/mountinfo");
    if (!mounts) return "?";
    for (std::string line; std::getline(mounts, line);) {
        // "ID PARENT MAJ:MIN ROOT MOUNT_POINT ... - TYPE SOURCE OPTIONS"
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 5, "proc ") != 0) continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) return "?";
        if (point != "/proc") return point;
    }
    return {};
}

}  // namespace

std::string inherited_hazard(const std::vector<denied_device> &denied, bool as_root) {
    if (as_root && working_directory_in_proc()) {
        return "the working directory is in /proc (the host's), beneath the tree's own, through which it could "
               "reach processes outside; refusing to run";
    }
    if (const std::string point = as_root ? other_proc_mount() : std::string(); !point.empty()) {
        return "a procfs is mounted at " + point +
               ", which the tree's own /proc does not cover and through which it could reach processes "
               "outside; refusing to run";
    }
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr) return "cannot list the descriptors the program would inherit; refusing to run";
    std::string hazard;
    while (const dirent *entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        if (fd == dirfd(listing)) continue;
        hazard = hazard_of(fd, denied, as_root);
        if (!hazard.empty()) break;
    }
    closedir(listing);
    return hazard;
}

}  // namespace revozavoz::emulator
