/*
 * Moves bytes to and from a target's memory and copies its descriptors. Each process_vm call is
 * made under a published_access, which marks the thread's current slot, if one is installed,
 * before the call and clears it after. The readers share read_once and differ in what they make of
 * a short or failed read: false, the prefix so far, or an error number.
 */
#include "target_memory.hpp"

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace revozavoz::emulator {

namespace {

thread_local access_slot *published_in = nullptr;

// Every page size is a multiple of this, so no chunk crosses a page boundary.
constexpr std::size_t page_size() { return 4096; }

// Addresses are the target's, never dereferenced here.
ssize_t read_once(pid_t tid, std::uint64_t address, void *out, std::size_t length) {
    iovec local{out, length};
    iovec remote{reinterpret_cast<void *>(address), length};  // NOLINT(performance-no-int-to-ptr)
    const published_access watched(tid);
    return process_vm_readv(tid, &local, 1, &remote, 1, 0);
}

}  // namespace

published_access::published_access(pid_t tid) : slot_(published_in) {
    if (slot_ == nullptr) return;
    // A nonzero tid in the slot means an outer access is in progress. Giving up the slot here
    // keeps this object's destructor from clearing that one early.
    if (access_slot::caller(slot_->state()) != 0) {
        slot_ = nullptr;  // the outer one ends it
        return;
    }
    slot_->begin(tid);
}

published_access::~published_access() {
    if (slot_ != nullptr) slot_->end();
}

// Keeps the slot it replaces, so scopes may nest as long as they end in reverse order on the same
// thread. The slot is only pointed to and must outlive the scope.
publishing_accesses::publishing_accesses(access_slot &slot) : previous_(std::exchange(published_in, &slot)) {}
publishing_accesses::~publishing_accesses() { published_in = previous_; }

bool read_target(pid_t tid, std::uint64_t address, void *out, std::size_t length) {
    if (length == 0) return true;
    // A short transfer is false too, though out may already hold its first bytes.
    return read_once(tid, address, out, length) == static_cast<ssize_t>(length);
}

bool read_in_one(std::uint64_t address, std::size_t length) {
    // Address 0x1ff0 leaves 16 bytes in its page, so length 16 gives true and 17 false.
    return length <= page_size() - static_cast<std::size_t>(address % page_size());
}

std::size_t read_target_prefix(pid_t tid, std::uint64_t address, void *out, std::size_t length) {
    // A failed read gives no partial count: go page by page.
    std::size_t done = 0;
    auto *bytes = static_cast<unsigned char *>(out);
    while (done < length) {
        const std::uint64_t at = address + done;
        const std::size_t to_page_end = page_size() - static_cast<std::size_t>(at % page_size());
        // From 0x1ff0, a length of 5000 is read as 16, 4096 and 888 bytes.
        const std::size_t chunk = length - done < to_page_end ? length - done : to_page_end;
        const ssize_t got = read_once(tid, at, bytes + done, chunk);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < chunk) break;
    }
    return done;
}

long read_target_string(pid_t tid, std::uint64_t address, char *out, std::size_t capacity) {
    std::size_t done = 0;
    while (done < capacity) {
        const std::uint64_t at = address + done;
        const std::size_t to_page_end = page_size() - static_cast<std::size_t>(at % page_size());
        // Stopping at the page end lets a string that ends just before an unmapped page be found
        // without touching that page.
        const std::size_t chunk = capacity - done < to_page_end ? capacity - done : to_page_end;
        if (read_once(tid, at, out + done, chunk) != static_cast<ssize_t>(chunk)) return -EFAULT;
        if (const void *end = std::memchr(out + done, '\0', chunk)) {
            return static_cast<const char *>(end) - out;
        }
        done += chunk;
    }
    // Reached when capacity bytes held no terminator, or at once when capacity is 0.
    return -ENAMETOOLONG;
}

bool write_target(pid_t tid, std::uint64_t address, const void *data, std::size_t length) {
    iovec local{const_cast<void *>(data), length};
    iovec remote{reinterpret_cast<void *>(address), length};  // NOLINT(performance-no-int-to-ptr)
    const published_access watched(tid);
    return process_vm_writev(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

int copy_target_descriptor(pid_t pid, int fd) {
    // Raw calls: glibc's <sys/pidfd.h> declarations are not C++-linkable.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return -1;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
    // close may overwrite errno, which the caller needs when copy is -1.
    const int error = errno;
    close(process);
    errno = error;
    return copy;
}

}  // namespace revozavoz::emulator
