// The record of a job's calls, and the paths that must never reach a real node.
#include "emulator_test.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/userfaultfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <utility>

using testing::ElementsAre;

namespace {

class Record : public EmulatorTest {};

// Mixes calls on the device with calls on an ordinary pipe, to show that both are recorded in
// order, the first by connection number and the second by descriptor number.
TEST_F(Record, IsExactForDeviceAndOtherDescriptors) {
    emulator::session session;
    // Made before the job, so its creation is not in the record. The read end stays open until the
    // job is over, because a write to a pipe without a reader raises SIGPIPE.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const auto result = session.run([&] {
        struct stat status;
        stat("/dev/watchdog", &status);
        const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        write(fd, "init-start 0", 12);
        // More pieces than the supervisor reads at once.
        std::vector<iovec> pieces(100, iovec{const_cast<char *>("t"), 1});
        writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        const int flags = fcntl(fd, F_GETFL);
        // The record shows O_RDWR beside O_NONBLOCK, so the flags read above are kept. This must
        // come before the read: the driver has sent nothing, and a blocking read would wait.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        char event;
        read(fd, &event, 1);
        close(fd);
        // Six bytes, four of which need escaping in the record: the quote, the backslash, the
        // newline and the byte 1.
        write(pipe_ends[1], "a\"b\\\n\x01", 6);
        close(pipe_ends[1]);
    });
    close(pipe_ends[0]);
    const std::string other_write = "write fd " + std::to_string(pipe_ends[1]) + R"( "a\"b\\\n\x01")";
    EXPECT_THAT(result.calls,
                ElementsAre(emulator::recorded_stat, emulator::recorded_open, "write device#1 \"init-start 0\"",
                            "writev device#1 \"" + std::string(100, 't') + "\"", "fcntl device#1 F_GETFL",
                            "fcntl device#1 F_SETFL O_RDWR|O_NONBLOCK", "read device#1 1", "close device#1",
                            other_write, "close fd " + std::to_string(pipe_ends[1])));
    EXPECT_EQ(result.calls_dropped, 0u);
    // Each call arrives at the driver as one message: the hundred one-byte pieces come as a single
    // record of 100 bytes, not as a hundred records.
    EXPECT_THAT(session.driver(1).records(), ElementsAre("init-start 0", std::string(100, 't')));
}

TEST_F(Record, IsEmptyForAJobWithoutCallsAndKeepsItsErrno) {
    emulator::session session;
    // Pure arithmetic makes no system call, so the list is empty and errno still holds the value
    // set before the job.
    const auto untouched = session.run([] { return 1 + 1; });
    EXPECT_TRUE(untouched.calls.empty());
    EXPECT_EQ(untouched.error, emulator::errno_before_job);
    // A call that fails is recorded like any other, and its errno comes back with the result.
    const auto failed = session.run([] { return close(-1); });
    EXPECT_THAT(failed.calls, ElementsAre("close fd -1"));
    EXPECT_EQ(failed.value, -1);
    EXPECT_EQ(failed.error, EBADF);
    // Rings would write without a system call the supervisor sees; the
    // others would take in a descriptor from outside, or stall a read of
    // the caller's memory.
    const std::pair<long, int> refused[] = {{SYS_io_uring_setup, ENOSYS},
                                            {SYS_io_uring_enter, ENOSYS},
                                            {SYS_io_uring_register, ENOSYS},
                                            {SYS_pidfd_getfd, EPERM},
                                            {SYS_userfaultfd, EPERM}};
    for (const auto &[nr, error] : refused) {
        // The init-capture gives the lambda its own copy of nr, since C++17 does not let a lambda
        // capture a structured binding directly.
        const auto call = session.run([nr = nr] { return syscall(nr, 0, 0, 0, 0, 0, 0); });
        EXPECT_EQ(call.calls.size(), 1u) << nr;
        EXPECT_EQ(call.error, error) << nr;
    }
    // The kernel itself would answer EBADF for descriptor -1, so EPERM shows that the request
    // number alone is enough for the refusal.
    const auto new_userfaultfd = session.run([] { return ioctl(-1, USERFAULTFD_IOC_NEW, 0); });
    EXPECT_EQ(new_userfaultfd.error, EPERM);
}

// Every spelling of the device's path is answered by the emulator, never
// passed on: an open then gets an injected socket, not the real node.
struct path_case {
    const char *label;
    const char *dir;  // openat's directory, or null for AT_FDCWD
    const char *path;
};

class FailClosed : public EmulatorTableTest<path_case> {};

#if defined(SYS_open) && defined(SYS_stat)
// Newer architectures such as arm64 have only the *at forms, and there the test expects one open
// fewer.
constexpr bool has_legacy_calls = true;
#else
constexpr bool has_legacy_calls = false;
#endif

// Tries one spelling through each way of opening and querying a path, folds the answers into one
// bool, and then counts connections to see that every open went to the emulator.
TEST_P(FailClosed, OpensOfEverySpellingAreAnswered) {
    const path_case &c = GetParam();
    emulator::session session;
    const auto result = session.run([&] {
        const int dir = c.dir != nullptr ? open(c.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
        const int by_openat = openat(dir, c.path, O_RDWR | O_CLOEXEC);
        // Cleared first because openat2 rejects a nonzero mode without O_CREAT, and unknown
        // resolve bits, with EINVAL.
        open_how how{};
        how.flags = O_RDWR | O_CLOEXEC;
        const int by_openat2 = static_cast<int>(syscall(SYS_openat2, dir, c.path, &how, sizeof how));
        struct stat status {};
        const int stat_result = fstatat(dir, c.path, &status, 0);
        // Stays true where the older calls are not tried, so that they cannot fail the row.
        bool legacy = true;
#if defined(SYS_open) && defined(SYS_stat)
        // The calls x86_64 still has beside the *at ones.
        if (dir == AT_FDCWD) {
            // open and stat take no directory, so they are tried only for rows without one, whose
            // paths are all absolute.
            const int by_open = static_cast<int>(syscall(SYS_open, c.path, O_RDWR | O_CLOEXEC));
#if defined(__arm__)
            // The kernel's older struct stat, not the C library's: st_mode
            // is the 16 bits at offset 8.
            unsigned char raw[128] = {};
            std::uint16_t mode = 0;
            legacy = by_open >= 0 && syscall(SYS_stat, c.path, raw) == 0;
            // Copied bytewise because a char array need not be aligned for a 16-bit read. The
            // buffer starts zeroed, so a mode that was never filled in fails S_ISCHR.
            std::memcpy(&mode, raw + 8, sizeof mode);
            legacy = legacy && S_ISCHR(mode);
#else
            struct stat legacy_status {};
            legacy = by_open >= 0 && syscall(SYS_stat, c.path, &legacy_status) == 0 && S_ISCHR(legacy_status.st_mode);
#endif
            close(by_open);
        }
#endif
        for (int fd : {by_openat, by_openat2}) close(fd);
        if (dir != AT_FDCWD) close(dir);
        return by_openat >= 0 && by_openat2 >= 0 && stat_result == 0 && S_ISCHR(status.st_mode) && legacy;
    });
    EXPECT_TRUE(result.value);
    // Only opens of the device make connections; the status queries and the open of the directory
    // do not. With the older calls available, "//dev/watchdog" gives 3 (openat, openat2, open),
    // while "watchdog" under /dev gives 2.
    const std::size_t opens = c.dir == nullptr && has_legacy_calls ? 3 : 2;
    EXPECT_EQ(session.connections(), opens);
}

// Every row resolves to /dev/watchdog. At the root, ".." stays at the root, which is why
// /../../dev/watchdog does too.
INSTANTIATE_TEST_SUITE_P(Spellings, FailClosed,
                         testing::Values(path_case{"double_slash", nullptr, "//dev/watchdog"},
                                         path_case{"dot", nullptr, "/dev/./watchdog"},
                                         path_case{"dot_dot", nullptr, "/dev/../dev/watchdog"},
                                         path_case{"above_root", nullptr, "/../../dev/watchdog"},
                                         path_case{"relative_to_dev", "/dev", "watchdog"},
                                         path_case{"relative_to_root", "/", "dev//watchdog"},
                                         path_case{"relative_dot_dot", "/tmp", "../dev/watchdog"}),
                         [](const testing::TestParamInfo<path_case> &info) { return std::string(info.param.label); });

TEST_F(Record, RelativePathsFollowTheThreadsWorkingDirectory) {
    emulator::session session;
    const auto result = session.run([] {
        // A working directory of this thread's own, so that the test's stays put.
        if (unshare(CLONE_FS) != 0 || chdir("/dev") != 0) return -2;
        // The two names differ only in their last part, so resolving against the new directory
        // must send one to the emulator and let the other through. If opening null fails, the
        // zeroed status below fails S_ISCHR and the job returns 0, distinct from the -2 of a
        // failed setup.
        const int fd = open("watchdog", O_RDWR | O_CLOEXEC);
        const int other = open("null", O_RDWR | O_CLOEXEC);
        struct stat status {};
        fstat(other, &status);
        close(fd);
        close(other);
        return fd >= 0 && S_ISCHR(status.st_mode) && major(status.st_rdev) == 1 ? 1 : 0;
    });
    EXPECT_EQ(result.value, 1) << "watchdog is emulated, null is the real one";
    EXPECT_EQ(session.connections(), 1u);
}

// Overflow may lose entries but not the count of them: kept and dropped together must equal the
// calls made. The capacity itself is not fixed here, only that it lies below 9000.
TEST_F(Record, CountsWhatDoesNotFit) {
    emulator::session session;
    const auto result = session.run([] {
        // The raw system call ensures that each turn of the loop makes exactly one call.
        for (int i = 0; i < 9000; ++i) syscall(SYS_getppid);
    });
    EXPECT_EQ(result.calls.size() + result.calls_dropped, 9000u);
    EXPECT_GT(result.calls_dropped, 0u);
    EXPECT_EQ(result.calls.back(), "getppid");
}

TEST_F(Record, ServesSixtyFourThreadsOfOneJob) {
    constexpr int threads = 64;
    constexpr int triggers = 50;
    emulator::session session;
    const auto result = session.run([] {
        // Shared by all workers through a reference, so they must be joined before it is read and
        // goes out of scope. Only complete 7-byte writes count, for a total of 64 * 50 = 3200.
        std::atomic<int> delivered{0};
        std::vector<std::thread> workers;
        workers.reserve(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
                for (int i = 0; i < triggers; ++i) {
                    if (write(fd, "trigger", 7) == 7) ++delivered;
                }
                close(fd);
            });
        }
        for (auto &worker : workers) worker.join();
        return delivered.load();
    });
    EXPECT_EQ(result.value, threads * triggers);
    ASSERT_EQ(session.connections(), std::size_t{threads});
    // Connection numbers start at 1. Which thread received which number is left to scheduling, so
    // the same 50 records are expected of each.
    for (emulator::connection_id id = 1; id <= threads; ++id) {
        EXPECT_EQ(session.driver(id).records().size(), std::size_t{triggers}) << "connection " << id;
        EXPECT_TRUE(session.driver(id).client_closed());
    }
    // Equal counts show that 64 opens and closes left no descriptor behind in the process.
    EXPECT_EQ(result.descriptors_after, result.descriptors_before);
}

// Does nothing, but has to exist: by default SIGUSR1 would end the process, and an ignored signal
// would not interrupt the read.
void ignore_signal(int) {}

TEST_F(Record, ARealSignalInterruptsABlockingRead) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the read must fail
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    emulator::session session;
    // Opened in a job of its own, so the only call of the next job is the read that is to be
    // interrupted.
    const int fd = session.run([] { return open("/dev/watchdog", O_RDWR | O_CLOEXEC); }).value;
    auto waiting = session.start([fd] {
        char event;
        return read(fd, &event, 1);
    });
    // The signal may be sent only after the read has been seen. Sent earlier, it could be handled
    // before the read begins, which would then block with nothing to wake it.
    ASSERT_TRUE(session.wait_for_call("read device#1 1"));
    session.signal_target(SIGUSR1);
    const auto result = waiting.get();
    EXPECT_EQ(result.value, -1);
    EXPECT_EQ(result.error, EINTR);
    session.run([fd] { return close(fd); });
    // Puts back the earlier handling of the signal, which belongs to the whole process and would
    // otherwise carry over into later tests.
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
