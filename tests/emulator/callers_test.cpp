// What a copy of a caller's descriptor proves about the caller. Only a
// handle made before the call came can stand for the check of the call.
#include "callers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using revozavoz::emulator::caller_cache;

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// A child that holds one end of a pair at a known number and waits.
struct waiting_child {
    int fd = -1;
    pid_t pid = -1;
    waiting_child() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
        fd = ends[1];
        pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        close(ends[0]);
    }
    ~waiting_child() {
        end();
        if (fd >= 0) close(fd);
    }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST(Callers, ACopyProvesTheCallerOnlyThroughAHandleMadeBeforeTheCall) {
    const int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), PIDFD_THREAD));
    if (probe < 0) GTEST_SKIP() << "no thread pidfds (Linux 6.9)";
    close(probe);
    waiting_child child;
    ASSERT_GT(child.pid, 0);
    caller_cache callers(8);
    struct attempt {
        int copy;
        pid_t pid;
        bool proven;
    };
    const auto copy = [&](int fd) {
        attempt a{-1, 0, true};
        a.copy = callers.copy_descriptor(child.pid, fd, a.pid, &a.proven);
        if (a.copy >= 0) close(a.copy);
        return a;
    };

    callers.next_call();
    const attempt first = copy(child.fd);
    EXPECT_GE(first.copy, 0);
    EXPECT_EQ(first.pid, child.pid);
    EXPECT_FALSE(first.proven) << "the handle was made during this call";
    EXPECT_FALSE(copy(child.fd).proven) << "still the same call";

    callers.next_call();
    const attempt later = copy(child.fd);
    EXPECT_GE(later.copy, 0);
    EXPECT_TRUE(later.proven);
    EXPECT_FALSE(copy(999).proven) << "a failed copy proves nothing";

    const pid_t gone = child.pid;
    child.end();
    callers.next_call();
    pid_t pid = 0;
    bool proven = true;
    EXPECT_LT(callers.copy_descriptor(gone, child.fd, pid, &proven), 0);
    EXPECT_FALSE(proven);
}

}  // namespace
