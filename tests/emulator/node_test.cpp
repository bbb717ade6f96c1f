// What the fake node says about itself to stat, lstat, statx and open.
#include "emulator_test.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using emulator::node_kind;

namespace {

// One row: how the node is configured, then what the program must see.
struct node_case {
    const char *label;
    node_kind kind;
    unsigned major;
    // Zero can stand for a missing node because no file type has that value.
    mode_t followed_type;  // stat and statx; 0: ENOENT
    mode_t link_type;      // lstat and statx with AT_SYMLINK_NOFOLLOW
    int open_error;        // O_RDWR
};

// Filled inside the job and returned by value, so that the checks run outside it and add no calls
// to the recorded list.
struct seen {
    int stat_result, stat_errno, lstat_result, statx_result, statx_nofollow_result;
    mode_t stat_mode, lstat_mode, statx_mode, statx_nofollow_mode;
    unsigned stat_major, statx_major;
    unsigned statx_mask;
    int open_result, open_errno;
};

class NodeKind : public EmulatorTableTest<node_case> {};

// The job makes its calls in a fixed order, and the list of expected calls at the end must follow
// that order line by line.
TEST_P(NodeKind, AnswersEveryStatusQueryAndOpenAsConfigured) {
    const node_case &c = GetParam();
    emulator::device_setup setup;
    setup.node.kind = c.kind;
    setup.node.major = c.major;
    setup.node.minor = 3;
    emulator::session session(setup);
    const auto result = session.run([] {
        seen s{};
        struct stat status {};
        s.stat_result = stat("/dev/watchdog", &status);
        // Copied at once, because the calls that follow may overwrite errno.
        s.stat_errno = errno;
        s.stat_mode = status.st_mode & S_IFMT;
        s.stat_major = major(status.st_rdev);
        struct stat link_status {};
        s.lstat_result = lstat("/dev/watchdog", &link_status);
        s.lstat_mode = link_status.st_mode & S_IFMT;
        struct statx x {};
        s.statx_result = statx(AT_FDCWD, "/dev/watchdog", 0, STATX_ALL, &x);
        s.statx_mode = x.stx_mode & S_IFMT;
        s.statx_major = x.stx_rdev_major;
        s.statx_mask = x.stx_mask;
        struct statx nx {};
        s.statx_nofollow_result = statx(AT_FDCWD, "/dev/watchdog", AT_SYMLINK_NOFOLLOW, STATX_ALL, &nx);
        s.statx_nofollow_mode = nx.stx_mode & S_IFMT;
        s.open_result = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
        s.open_errno = errno;
        // Closing only a descriptor that was really opened keeps a failed open from adding a close
        // to the record.
        if (s.open_result >= 0) close(s.open_result);
        return s;
    });
    const seen &s = result.value;
    if (c.followed_type == 0) {
        EXPECT_EQ(s.stat_result, -1);
        EXPECT_EQ(s.stat_errno, ENOENT);
        EXPECT_EQ(s.lstat_result, -1);
        EXPECT_EQ(s.statx_result, -1);
    } else {
        EXPECT_EQ(s.stat_result, 0);
        EXPECT_EQ(s.stat_mode, c.followed_type);
        EXPECT_EQ(s.statx_mode, c.followed_type);
        EXPECT_EQ(s.lstat_mode, c.link_type);
        EXPECT_EQ(s.statx_nofollow_mode, c.link_type);
        // Compared exactly: the job asks for STATX_ALL, but the answer claims only these fields
        // and leaves out the timestamps, for example.
        EXPECT_EQ(s.statx_mask, unsigned{STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO |
                                         STATX_SIZE | STATX_BLOCKS});
        // The device number means something only for character and block nodes. The symlink row is
        // checked too, since its followed type is a character device.
        if (S_ISCHR(c.followed_type) || S_ISBLK(c.followed_type)) {
            EXPECT_EQ(s.stat_major, c.major);
            EXPECT_EQ(s.statx_major, c.major);
        }
    }
    if (c.open_error == 0) {
        EXPECT_GE(s.open_result, 0);
        EXPECT_EQ(session.connections(), 1u);
    } else {
        // A refused open must not leave a connection behind, whether the node is missing or is a
        // directory.
        EXPECT_EQ(s.open_result, -1);
        EXPECT_EQ(s.open_errno, c.open_error);
        EXPECT_EQ(session.connections(), 0u);
    }
    std::vector<std::string> expected = {emulator::recorded_stat, emulator::recorded_lstat, "statx /dev/watchdog",
                                         "statx /dev/watchdog AT_SYMLINK_NOFOLLOW", emulator::recorded_open};
    // The number after the hash is the connection's; the session has had just one open, hence 1.
    if (c.open_error == 0) expected.emplace_back("close device#1");
    EXPECT_EQ(result.calls, expected);
}

// A directory answers stat normally but refuses O_RDWR with EISDIR, while the missing node fails
// everywhere with ENOENT. Only the symlink row has two different types: S_IFCHR when followed,
// S_IFLNK when not. The regular file and the fifo still open as connections to the emulator.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NodeKind,
    testing::Values(node_case{"char_major_240", node_kind::char_device, 240, S_IFCHR, S_IFCHR, 0},
                    node_case{"char_major_0", node_kind::char_device, 0, S_IFCHR, S_IFCHR, 0},
                    node_case{"misc_major_10", node_kind::char_device, emulator::misc_major, S_IFCHR, S_IFCHR, 0},
                    node_case{"block", node_kind::block_device, 8, S_IFBLK, S_IFBLK, 0},
                    node_case{"fifo", node_kind::fifo, 0, S_IFIFO, S_IFIFO, 0},
                    node_case{"regular", node_kind::regular_file, 0, S_IFREG, S_IFREG, 0},
                    node_case{"directory", node_kind::directory, 0, S_IFDIR, S_IFDIR, EISDIR},
                    node_case{"missing", node_kind::missing, 0, 0, 0, ENOENT},
                    node_case{"symlink", node_kind::symlink_to_char_device, 240, S_IFCHR, S_IFLNK, 0}),
    [](const testing::TestParamInfo<node_case> &info) { return std::string(info.param.label); });

}  // namespace
