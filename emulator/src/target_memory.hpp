// Reading and writing the memory of a waiting target with process_vm_readv
// and process_vm_writev (also in-process: one path for both hosts). The
// caller checks the notification is still valid before trusting the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace revozavoz::emulator {

// Where a thread publishes each access it makes, so that a guard on another
// thread sees one that does not return (a page the kernel cannot bring in).
// A relaxed store before and after: no clock, no hand-off. Written by one
// thread only.
class access_slot {
public:
    // The caller's tid (never 0) while an access is in progress, else 0;
    // the generation tells one access from the next of the same tid.
    static pid_t caller(std::uint64_t state) { return static_cast<pid_t>(state & 0xffffffffU); }
    std::uint64_t state() const { return state_.load(std::memory_order_relaxed); }
    void begin(pid_t tid) {
        ++generation_;
        state_.store(std::uint64_t{generation_} << 32 | static_cast<std::uint32_t>(tid), std::memory_order_relaxed);
    }
    void end() { state_.store(std::uint64_t{generation_} << 32, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> state_{0};
    std::uint32_t generation_ = 0;
};

// While one lives, this thread's accesses are published in slot.
class publishing_accesses {
public:
    explicit publishing_accesses(access_slot &slot);
    ~publishing_accesses();
    publishing_accesses(const publishing_accesses &) = delete;
    publishing_accesses &operator=(const publishing_accesses &) = delete;

private:
    access_slot *previous_;
};

// Publishes one access for as long as it lives, in the slot of this
// thread's publishing_accesses (if any). Besides the memory calls below,
// whatever else of ours may wait on the target's file systems (a lookup in
// its view, a stat or close of a copy of its descriptor) holds one too: a
// FUSE server in the tree cannot answer while its reply, a trapped write,
// waits for us. An access within another is part of it.
class published_access {
public:
    explicit published_access(pid_t tid);
    ~published_access();
    published_access(const published_access &) = delete;
    published_access &operator=(const published_access &) = delete;

private:
    access_slot *slot_;
};

// All of length bytes at address, or false.
bool read_target(pid_t tid, std::uint64_t address, void *out, std::size_t length);

// As many bytes as are readable, up to length (a buffer may end at an unmapped page).
std::size_t read_target_prefix(pid_t tid, std::uint64_t address, void *out, std::size_t length);
// Whether read_target_prefix reads those bytes with one system call.
bool read_in_one(std::uint64_t address, std::size_t length);

// A NUL-terminated string into out (capacity bytes, terminator included):
// its length, -EFAULT when unreadable, -ENAMETOOLONG when it does not fit.
long read_target_string(pid_t tid, std::uint64_t address, char *out, std::size_t capacity);

bool write_target(pid_t tid, std::uint64_t address, const void *data, std::size_t length);

// A copy of descriptor fd of process pid (close-on-exec), or -1 with errno.
int copy_target_descriptor(pid_t pid, int fd);

}  // namespace revozavoz::emulator
