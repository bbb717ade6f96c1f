#include "descriptor_range.hpp"

#include "syscall_classes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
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

descriptor_range::holder *descriptor_range::find(pid_t pid) {
    for (std::size_t i = 0; i < held_slots; ++i) {
        if (holders_[i].pid == pid) return &holders_[i];
    }
    return nullptr;
}

// A process id seen again after its process ended inherits a stale hint,
// which only costs numbers further up.
descriptor_range::numbers &descriptor_range::held_by(pid_t pid) {
    if (holder *known = find(pid)) return known->held;
    holder &taken = holders_[next_slot_];
    next_slot_ = (next_slot_ + 1) % held_slots;
    taken.pid = pid;
    taken.held.reset();
    return taken.held;
}

void descriptor_range::closing(pid_t pid, int fd) {
    if (!in_device_range(static_cast<std::uint64_t>(fd))) return;
    const std::lock_guard lock(mutex_);
    if (holder *known = find(pid)) known->held.reset(slot(fd));
}

void descriptor_range::closing_some(pid_t pid) {
    const std::lock_guard lock(mutex_);
    if (holder *known = find(pid)) known->held.reset();
}

descriptor_range::descriptor_range() : ours_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

descriptor_range::~descriptor_range() {
    if (ours_ >= 0) close(ours_);
}

// kcmp of one of our files with number fd of tid's table: EBADF when that
// is not open (ours is). It takes no copy: a copy through pidfd_getfd would
// have to be closed, and a close reaches the file (a flush on a FUSE file
// system, whose server may be the caller, waiting for us). Without kcmp
// (a kernel built without it) nothing can be told, and the table is listed.
descriptor_range::probe_result descriptor_range::probe(pid_t tid, int fd) const {
    if (ours_ < 0) return probe_result::unknown;
    const long compared = syscall(SYS_kcmp, getpid(), tid, KCMP_FILE, ours_, fd);
    if (compared >= 0) return probe_result::open;
    return errno == EBADF ? probe_result::free : probe_result::unknown;
}

// held: the numbers this process was seen to hold, skipped unprobed. exec
// and exit close without a call we see, so it may claim too much, which
// costs only a number further up until a listing corrects it. Whatever is
// chosen was probed free under the lock, and from then to the install
// only the program's own open could fill it (every install in the range is
// made here). Its own opens take the lowest free number, and reach the
// range only once all below are taken: the top device_fd_spare_below
// numbers below it free (a probe each) put that as many opens away. Where
// they are not, or a probe cannot tell, the table is listed: exact, dearer.
int descriptor_range::choose(pid_t tid, int at, numbers &held) {
    for (int n = device_fd_first - device_fd_spare_below; n < device_fd_first; ++n) {
        if (probe(tid, n) != probe_result::free) return listed(tid, at, held);
    }
    for (int n = std::max(at, device_fd_first); n < device_fd_end; ++n) {
        if (held.test(slot(n))) continue;
        const probe_result found = probe(tid, n);
        if (found == probe_result::free) return n;
        if (found == probe_result::unknown) break;
        held.set(slot(n));
    }
    return listed(tid, at, held);
}

int descriptor_range::listed(pid_t tid, int at, numbers &held) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(tid));
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return -EMFILE;
    held.reset();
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
                held.set(slot(static_cast<int>(fd)));
            }
        }
    }
    if (device_fd_first - below < device_fd_spare_below) return -EMFILE;
    for (int n = std::max(at, device_fd_first); n < device_fd_end; ++n) {
        if (!held.test(slot(n))) return n;
    }
    return -EMFILE;
}

}  // namespace revozavoz::emulator
