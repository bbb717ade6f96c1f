// A device descriptor answers as the node's own would: its access mode, its
// status, and the calls a character device without socket or splice support
// refuses. Nothing refused reaches the driver.
#include "emulator/target_libc.hpp"
#include "emulator_test.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/aio_abi.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Must wrap the call directly, since it reads errno. It folds result and error into one number, so
// a case can expect 7 or -EBADF in the same field.
long outcome(long result) { return result < 0 ? -errno : result; }

// A scratch file the calls can read from or write to.
struct scratch_file {
    // The write leaves the file offset at 7, the end of the text. Calls that read from the file
    // therefore pass an offset of their own that starts at 0.
    int fd;
    scratch_file() : fd(fileno(std::tmpfile())) { (void)!write(fd, "trigger", 7); }
};

// One call on a freshly opened device. Result and records are both checked, so a call that is
// refused to the caller but still reaches the driver fails its case.
struct call_case {
    const char *label;
    int flags;                      // of the device's open
    std::function<long(int)> call;  // on the device descriptor; its result or -errno
    long expected;
    std::vector<std::string> records;  // what reached the driver
};

class DeviceCall : public EmulatorTableTest<call_case> {};

TEST_P(DeviceCall, IsAnsweredAsTheNodeWould) {
    const call_case &c = GetParam();
    emulator::session session;
    const auto result = session.run([&] {
        // O_NONBLOCK is added to the flags of every case, which keeps reads from hanging and is
        // why the read-only flags case expects it back.
        const int fd = open("/dev/watchdog", c.flags | O_CLOEXEC | O_NONBLOCK);
        // -1000 equals no expected result, so a failed open cannot pass for a refusal by the call
        // under test.
        const long got = fd < 0 ? -1000 : c.call(fd);
        close(fd);
        return got;
    });
    EXPECT_EQ(result.value, c.expected);
    // Must hold before the next line asks for driver 1.
    ASSERT_EQ(session.connections(), 1u);
    EXPECT_EQ(session.driver(1).records(), c.records);
}

// Submits one asynchronous write by raw system calls. The refusal is expected from the submission
// itself; an accepted request returns 1, which no case expects.
long aio_write_to(int fd) {
    // The kernel requires the context to be zero before io_setup fills it in.
    aio_context_t context = 0;
    if (syscall(SYS_io_setup, 1, &context) != 0) return -2000;
    static const char text[] = "trigger";
    iocb block{};
    block.aio_lio_opcode = IOCB_CMD_PWRITE;
    block.aio_fildes = static_cast<std::uint32_t>(fd);
    block.aio_buf = reinterpret_cast<std::uint64_t>(text);
    block.aio_nbytes = 7;
    iocb *blocks[] = {&block};
    // The outcome is kept before io_destroy runs, as that call may overwrite errno.
    const long submitted = outcome(syscall(SYS_io_submit, context, 1, blocks));
    // An accepted request is waited for before the context is destroyed, so that its result has
    // been collected by then.
    if (submitted == 1) {
        io_event done{};
        syscall(SYS_io_getevents, context, 1, 1, &done, nullptr);
    }
    syscall(SYS_io_destroy, context);
    return submitted;
}

long sendfile_into(int fd) {
    scratch_file file;
    // Reads the file from its start, whatever its own offset is. Starting at the end would give 0
    // bytes, and the result would say nothing about the device.
    off_t at = 0;
    return outcome(sendfile(fd, file.fd, &at, 7));
}

long message_to(int fd) {
    // The cast is needed because iov_base is not const; sending just reads the text.
    iovec piece{const_cast<char *>("trigger"), 7};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    return outcome(sendmsg(fd, &message, MSG_NOSIGNAL));
}

// Both messages share one piece of text. Success would return the number of messages, 2, and not a
// byte count.
long many_messages_to(int fd) {
    iovec piece{const_cast<char *>("trigger"), 7};
    mmsghdr messages[2]{};
    for (mmsghdr &m : messages) {
        m.msg_hdr.msg_iov = &piece;
        m.msg_hdr.msg_iovlen = 1;
    }
    return outcome(sendmmsg(fd, messages, 2, MSG_NOSIGNAL));
}

const std::vector<std::string> trigger_record{"trigger"};

// Access mode is judged before the kind of call: sendfile into the device gives EINVAL when it is
// open for writing too, but EBADF when it is read-only. Where records are expected empty, the
// refusal must have kept the bytes from the driver.
INSTANTIATE_TEST_SUITE_P(
    Calls, DeviceCall,
    testing::Values(
        call_case{
            "write_when_read_only", O_RDONLY, [](int fd) { return outcome(write(fd, "trigger", 7)); }, -EBADF, {}},
        call_case{"writev_when_read_only",
                  O_RDONLY,
                  [](int fd) {
                      iovec piece{const_cast<char *>("trigger"), 7};
                      return outcome(writev(fd, &piece, 1));
                  },
                  -EBADF,
                  {}},
        call_case{"read_when_write_only",
                  O_WRONLY,
                  [](int fd) {
                      char event;
                      return outcome(read(fd, &event, 1));
                  },
                  -EBADF,
                  {}},
        // The status flags as set, the access mode as opened.
        call_case{"flags_when_read_only",
                  O_RDONLY,
                  [](int fd) { return outcome(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK | O_APPEND)); },
                  O_RDONLY | O_NONBLOCK,
                  {}},
        call_case{"flags_when_write_only",
                  O_WRONLY,
                  [](int fd) {
                      // F_SETFL replaces the status flags as a whole, so O_NONBLOCK from the open
                      // is dropped and O_APPEND alone joins O_WRONLY. The -3000 marks a failed
                      // setup, and is a long so that both returns have one type.
                      if (fcntl(fd, F_SETFL, O_APPEND) != 0) return -3000L;
                      return outcome(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK | O_APPEND));
                  },
                  O_WRONLY | O_APPEND,
                  {}},
        call_case{"write_when_write_only", O_WRONLY, [](int fd) { return outcome(write(fd, "trigger", 7)); }, 7,
                  trigger_record},
        call_case{"writev_is_a_write", O_RDWR,
                  [](int fd) {
                      // Pieces of 4 and 3 bytes must arrive as the single record "trigger", unlike
                      // two separate writes, which make two records.
                      iovec pieces[] = {{const_cast<char *>("trig"), 4}, {const_cast<char *>("ger"), 3}};
                      return outcome(writev(fd, pieces, 2));
                  },
                  7, trigger_record},
        call_case{"pwrite_is_no_stream_write",
                  O_RDWR,
                  [](int fd) { return outcome(pwrite(fd, "trigger", 7, 0)); },
                  -ESPIPE,
                  {}},
        call_case{
            "sendto", O_RDWR, [](int fd) { return outcome(send(fd, "trigger", 7, MSG_NOSIGNAL)); }, -ENOTSOCK, {}},
        call_case{"sendmsg", O_RDWR, message_to, -ENOTSOCK, {}},
        call_case{"sendmmsg", O_RDWR, many_messages_to, -ENOTSOCK, {}},
        call_case{"recvfrom",
                  O_RDWR,
                  [](int fd) {
                      char event;
                      // MSG_DONTWAIT returns at once even if the call were let through to the
                      // socket, where no data is waiting.
                      return outcome(recv(fd, &event, 1, MSG_DONTWAIT));
                  },
                  -ENOTSOCK,
                  {}},
        call_case{"shutdown", O_RDWR, [](int fd) { return outcome(shutdown(fd, SHUT_WR)); }, -ENOTSOCK, {}},
        call_case{"sendfile_to_it", O_RDWR, sendfile_into, -EINVAL, {}},
        call_case{"sendfile_to_it_read_only", O_RDONLY, sendfile_into, -EBADF, {}},
        call_case{"sendfile_from_it",
                  O_RDWR,
                  [](int fd) {
                      scratch_file file;
                      // The direction is reversed here: the device is the source and the file
                      // takes the output.
                      return outcome(sendfile(file.fd, fd, nullptr, 1));
                  },
                  -EINVAL,
                  {}},
        call_case{"splice_to_it",
                  O_RDWR,
                  [](int fd) {
                      int ends[2];
                      // The pipe is filled first, so splice has 7 bytes to move and its refusal is
                      // down to the device at the other end.
                      if (pipe(ends) != 0 || write(ends[1], "trigger", 7) != 7) return -3000L;
                      return outcome(splice(ends[0], nullptr, fd, nullptr, 7, 0));
                  },
                  -EINVAL,
                  {}},
        // No pipe and no regular file: the kernel refuses these by itself.
        call_case{"vmsplice",
                  O_RDWR,
                  [](int fd) {
                      iovec piece{const_cast<char *>("trigger"), 7};
                      return outcome(vmsplice(fd, &piece, 1, 0));
                  },
                  -EBADF,
                  {}},
        call_case{"copy_file_range",
                  O_RDWR,
                  [](int fd) {
                      scratch_file file;
                      off_t at = 0;
                      return outcome(copy_file_range(file.fd, &at, fd, nullptr, 7, 0));
                  },
                  -EINVAL,
                  {}},
        call_case{"io_submit", O_RDWR, aio_write_to, -EINVAL, {}}),
    [](const testing::TestParamInfo<call_case> &info) { return std::string(info.param.label); });

class DeviceStatus : public EmulatorTest {};

TEST_F(DeviceStatus, EveryQueryOfADescriptorReportsTheEmulatedNode) {
    emulator::device_setup setup;
    // Numbers set here must come back in two forms: packed into st_rdev by the stat calls, and as
    // two separate fields by statx.
    setup.node.major = 10;
    setup.node.minor = 130;
    emulator::session session(setup);
    // Filled inside the run and judged after it. The inode comes from a stat of the path, the
    // others from the open descriptor, and the two must agree.
    struct seen {
        ino_t node_inode;
        struct stat by_fstat, by_fstatat;
        struct statx by_statx, by_null_statx;
        int results[4];
        struct stat unrelated;
    };
    const auto result = session.run([] {
        seen s{};
        struct stat node {};
        stat("/dev/watchdog", &node);
        s.node_inode = node.st_ino;
        const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        s.results[0] = fstat(fd, &s.by_fstat);
        // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so this has to give
        // the same answer as fstat.
        s.results[1] = fstatat(fd, "", &s.by_fstatat, AT_EMPTY_PATH);
        s.results[2] = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &s.by_statx);
        // Made as a raw system call so that the null path goes to the kernel as it is, a second
        // way to name the descriptor itself.
        s.results[3] =
            static_cast<int>(syscall(SYS_statx, fd, nullptr, AT_EMPTY_PATH, STATX_BASIC_STATS, &s.by_null_statx));
        // A control: /dev/null is device 1, 3 on Linux, so a reply of 10, 130 here would show the
        // emulated status leaking onto other descriptors.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fstat(null, &s.unrelated);
        close(null);
        close(fd);
        return s;
    });
    const seen &s = result.value;
    EXPECT_THAT(s.results, testing::ElementsAre(0, 0, 0, 0));
    for (const struct stat *status : {&s.by_fstat, &s.by_fstatat}) {
        EXPECT_TRUE(S_ISCHR(status->st_mode));
        EXPECT_EQ(status->st_rdev, makedev(10, 130));
        EXPECT_EQ(status->st_ino, s.node_inode) << "the same node as stat of the path";
    }
    for (const struct statx *status : {&s.by_statx, &s.by_null_statx}) {
        EXPECT_TRUE(S_ISCHR(status->stx_mode));
        EXPECT_EQ(status->stx_rdev_major, 10u);
        EXPECT_EQ(status->stx_rdev_minor, 130u);
    }
    EXPECT_EQ(s.unrelated.st_rdev, makedev(1, 3)) << "another descriptor is the kernel's to answer";
    // A C library that stats through statx shows that call instead.
    if (!emulator::libc_stats_with_statx) {
        EXPECT_THAT(result.calls, testing::Contains("fstat device#1"));
    }
}

}  // namespace
