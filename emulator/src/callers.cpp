#include "callers.hpp"

#include "target_memory.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace revozavoz::emulator {

namespace {

int open_thread_handle(pid_t tid) { return static_cast<int>(syscall(SYS_pidfd_open, tid, PIDFD_THREAD)); }

bool thread_alive(int handle) { return syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) == 0; }

}  // namespace

pid_t process_of(pid_t tid) {
    char name[48];
    std::snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(tid));
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tid;
    char status[512];
    const ssize_t length = read(fd, status, sizeof status - 1);
    close(fd);
    if (length <= 0) return tid;
    status[length] = '\0';
    const char *line = std::strstr(status, "\nTgid:");
    if (line == nullptr) return tid;
    return static_cast<pid_t>(std::strtol(line + 6, nullptr, 10));
}

caller_cache::caller_cache(std::size_t slots) : entries_(std::make_unique<entry[]>(slots)), slots_(slots) {}

caller_cache::~caller_cache() {
    for (std::size_t i = 0; i < slots_; ++i) drop(entries_[i]);
}

void caller_cache::drop(entry &e) {
    if (e.handle >= 0) close(e.handle);
    e = entry{};
}

caller_cache::entry *caller_cache::fresh(pid_t tid) {
    if (slots_ == 0) return nullptr;
    entry &e = entries_[static_cast<std::size_t>(tid) % slots_];
    if (e.tid == tid && e.handle >= 0) return &e;
    drop(e);
    // Opened before the status is read: if the thread is already another
    // one by then, the handle is stale and the entry is made again next time.
    const int handle = open_thread_handle(tid);
    if (handle < 0) return nullptr;  // an older kernel, or no descriptor left
    e = {tid, process_of(tid), handle, calls_};
    return &e;
}

pid_t caller_cache::process(pid_t tid) {
    entry *e = fresh(tid);
    if (e != nullptr && !thread_alive(e->handle)) {
        drop(*e);
        e = fresh(tid);
    }
    return e != nullptr ? e->pid : process_of(tid);
}

int caller_cache::copy_descriptor(pid_t tid, int fd, pid_t &pid, bool *proven) {
    if (proven != nullptr) *proven = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        entry *e = fresh(tid);
        if (e == nullptr) break;
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, e->handle, fd, 0));
        if (copy >= 0 || errno != ESRCH) {
            pid = e->pid;
            // A failure proves nothing: a thread that has exited has no descriptors either.
            if (proven != nullptr) *proven = copy >= 0 && e->since < calls_;
            return copy;
        }
        drop(*e);  // that thread is gone: tid is someone else's now
    }
    pid = process_of(tid);
    return copy_target_descriptor(pid, fd);
}

}  // namespace revozavoz::emulator
