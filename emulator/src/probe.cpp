// Whether the emulator can run here: tried once, for real, on a thread of
// its own (the filter leaves with the thread).
#include "emulator/device.hpp"
#include "seccomp_listener.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace revozavoz::emulator {

namespace {

constexpr int probe_timeout_ms = 5000;
constexpr long probe_answer = 4242;
// Lies outside both results the thread can store: a descriptor, 0 or more, or a small negated
// errno.
constexpr int not_ready = INT32_MIN;

bool under_valgrind() {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    bool found = false;
    std::size_t kept = 0;
    for (;;) {
        // One byte stays free for the terminator that strstr needs.
        const ssize_t got = read(fd, buffer + kept, sizeof buffer - 1 - kept);
        if (got <= 0) break;
        buffer[kept + static_cast<std::size_t>(got)] = '\0';
        if (std::strstr(buffer, "vgpreload") != nullptr) {
            found = true;
            break;
        }
        // Keep a tail so that a name split between two reads is still seen.
        const std::size_t total = kept + static_cast<std::size_t>(got);
        // The name has 9 letters, so a split one leaves at most 8 behind; 16 are more than enough.
        kept = total < 16 ? total : 16;
        std::memmove(buffer, buffer + total - kept, kept);
    }
    close(fd);
    return found;
}

// An empty result means new enough or not readable as a version; the real attempt then decides.
// Release 5.15.0 is reported as too old, 6.1.0 is not.
std::string kernel_too_old() {
    utsname name{};
    if (uname(&name) != 0) return {};
    char *end = nullptr;
    const long major = std::strtol(name.release, &end, 10);
    if (end == name.release || *end != '.') return {};
    const long minor = std::strtol(end + 1, nullptr, 10);
    // SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV came last, in 5.19.
    if (major > 5 || (major == 5 && minor >= 19)) return {};
    return std::string("kernel ") + name.release +
           " is older than 5.19 (seccomp user notification with ADDFD and WAIT_KILLABLE_RECV)";
}

// Takes the positive errno value; probe negates what install_filter returned.
std::string install_failure(int error) {
    switch (error) {
    case EBUSY: return "this process is already under a seccomp listener (inside the emulator or another supervisor)";
    case EINVAL:
        return "the kernel refuses SECCOMP_FILTER_FLAG_NEW_LISTENER|WAIT_KILLABLE_RECV (too old, or qemu-user)";
    case ENOSYS: return "seccomp is not available (unsupported architecture, or qemu-user)";
    default: return "installing a seccomp filter failed: " + std::generic_category().message(error);
    }
}

bool wait_for_notification(int listener) {
    pollfd ready{listener, POLLIN, 0};
    // A timeout or a hangup without POLLIN counts as no notification, so a broken listener cannot
    // hold the probe forever.
    return poll(&ready, 1, probe_timeout_ms) == 1 && (ready.revents & POLLIN) != 0;
}

// Plays both sides of a supervised call. The target thread installs the filter and calls getppid
// twice; this thread answers the first with a number and the second with an injected descriptor.
// An empty result means both arrived.
std::string probe() {
    if (under_valgrind()) return "running under valgrind, which cannot pass seccomp user notification through";
    if (std::string old = kernel_too_old(); !old.empty()) return old;

    // Only getppid is trapped: a sanitizer's runtime makes calls of its own
    // on this thread, up to its exit, and none of them may wait for us.
    const filter_program program = build_filter(filter_scope::probe_call);
    std::atomic<int> listener{not_ready};
    std::atomic<bool> answered{false};
    std::atomic<bool> injected{false};
    std::thread target([&] {
        const int fd = install_filter(program);
        // Published before the first trapped call: this thread needs the listener to answer it,
        // and would otherwise wait for the target while the target waits for it.
        listener.store(fd);
        if (fd < 0) return;
        answered.store(syscall(SYS_getppid) == probe_answer);
        // The second answer is the number of the descriptor put into this process, not a process
        // id.
        const int opened = static_cast<int>(syscall(SYS_getppid));
        if (opened >= 0) {
            std::uint64_t value = 0;
            // The eventfd starts at 7, so reading 7 shows that the descriptor is the one sent and
            // that it works.
            injected.store(read(opened, &value, sizeof value) == sizeof value && value == 7);
            close(opened);
        }
    });
    int fd;
    while ((fd = listener.load()) == not_ready) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::string reason;
    if (fd < 0) {
        reason = install_failure(-fd);
    } else {
        notification_buffers buffers;
        if (!wait_for_notification(fd) || receive_notification(fd, buffers) != receive_result::received ||
            !answer_value(fd, buffers, buffers.notification().id, probe_answer)) {
            reason = "seccomp user notification does not work here (qemu-user?)";
        } else {
            const int event = eventfd(7, EFD_CLOEXEC);
            if (!wait_for_notification(fd) || receive_notification(fd, buffers) != receive_result::received ||
                answer_with_descriptor(fd, buffers.notification().id, event, true) < 0) {
                reason = "SECCOMP_IOCTL_NOTIF_ADDFD does not work here";
            }
            // Closes only this side's descriptor; an injected one is a separate reference, which
            // the target closes itself.
            if (event >= 0) close(event);
        }
        // Whatever the target still waits for now fails instead of hanging.
        close(fd);
    }
    // Has to follow the closing of the listener, or a target still waiting for an answer would
    // never end. After it both flags are final.
    target.join();
    // An earlier reason is kept, as it names the step that failed first.
    if (reason.empty() && !answered.load()) reason = "a notified call did not get the supervisor's answer";
    if (reason.empty() && !injected.load()) reason = "a descriptor injected with ADDFD did not arrive";
    return reason;
}

}  // namespace

const std::string &unavailable_reason() {
    // The probe runs on the first call only; concurrent callers wait for it, and later ones get
    // the same text, empty when the emulator can run.
    static const std::string reason = probe();
    return reason;
}

}  // namespace revozavoz::emulator
