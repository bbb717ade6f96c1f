// The kernel's deny list: what goes into it, where the cgroups are found,
// and what each mechanism makes the kernel refuse, tried on ordinary device
// numbers (/dev/null, /dev/ptmx) in a child process of its own.
#include "device_fence.hpp"

#include "emulator/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace revozavoz::emulator;

// The name counts only when it stands under the character heading: 249 from the first sample, and
// no value at all when the heading is the wrong one or the text is empty.
TEST(DenyList, TakesTheClassMajorFromCharacterDevicesOnly) {
    const std::string devices =
        "Character devices:\n  1 mem\n 10 misc\n249 watchdog\n254 gpiochip\n\n"
        "Block devices:\n  7 loop\n";
    EXPECT_EQ(watchdog_class_major(devices), 249u);
    // Block majors are numbered separately from character majors, so taking 42 from here would
    // deny a character device that has nothing to do with the name.
    EXPECT_EQ(watchdog_class_major("Character devices:\n  1 mem\n\nBlock devices:\n 42 watchdog\n"), std::nullopt);
    EXPECT_EQ(watchdog_class_major(""), std::nullopt);
}

// Three sources feed the list: the fixed 10:130, the class major passed in, and the numbers
// already in the set. Each is probed with a number that must match and, except for the class
// major, a close neighbour that must not.
TEST(DenyList, HoldsMiscTheWholeClassAndEveryProtectedNumber) {
    watchdog_set set;
    set.numbers.push_back({makedev(136, 1), "a node protected by name"});
    const std::vector<denied_device> list = build_deny_list(set, 249);
    // 249:0 and 249:7 both match although neither was listed, because the class major is denied
    // without regard to the minor.
    for (const dev_t denied : {makedev(10, 130), makedev(249, 0), makedev(249, 7), makedev(136, 1)})
        EXPECT_NE(find_denied(list, denied), nullptr) << major(denied) << ":" << minor(denied);
    // 10:131 shares misc's major and 136:2 shares the major of the node added above, so an entry
    // with a minor must not widen to its whole major.
    for (const dev_t allowed : {makedev(10, 131), makedev(136, 2), makedev(1, 3)})
        EXPECT_EQ(find_denied(list, allowed), nullptr) << major(allowed) << ":" << minor(allowed);
    // Without a class major two entries remain: 10:130 and the set's own 136:1.
    EXPECT_EQ(build_deny_list(set, std::nullopt).size(), 2u) << "misc 10:130 is always there";
}

// What the simulator builds on this machine.
TEST(DenyList, OfThisMachineHoldsMiscAndTheClassMajorOfProcDevices) {
    const std::vector<denied_device> list = machine_deny_list(find_watchdogs({}));
    EXPECT_NE(find_denied(list, makedev(misc_major, watchdog_misc_minor)), nullptr);
    std::FILE *devices = std::fopen("/proc/devices", "re");
    ASSERT_NE(devices, nullptr);
    std::string text;
    char buffer[4096];
    // A file in /proc does not announce its length, so it is read in pieces until fread returns 0.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, devices)) > 0;) text.append(buffer, got);
    std::fclose(devices);
    // A machine whose table lacks the class has nothing more to check here; the misc number was
    // already tested above.
    if (const std::optional<unsigned> major_number = watchdog_class_major(text)) {
        EXPECT_NE(find_denied(list, makedev(*major_number, 0)), nullptr);
        EXPECT_NE(find_denied(list, makedev(*major_number, 77)), nullptr) << "every minor, loaded later too";
    }
}

struct mounts_case {
    // Becomes the end of the test's name, where gtest accepts only letters, digits and
    // underscores.
    const char *name;
    const char *mountinfo;
    const char *self_cgroup;
    // Filled by position in the table below: unified, devices, freezer.
    own_cgroups expected;
};

class OwnCgroups : public testing::TestWithParam<mounts_case> {};

TEST_P(OwnCgroups, AreFoundFromMountinfo) {
    const own_cgroups found = find_own_cgroups(GetParam().mountinfo, GetParam().self_cgroup);
    EXPECT_EQ(found.unified, GetParam().expected.unified);
    EXPECT_EQ(found.devices, GetParam().expected.devices);
    EXPECT_EQ(found.freezer, GetParam().expected.freezer);
}

// Each expected path is the mount point followed by the process's cgroup path, less the root that
// the mount shows. With root /docker/abc mounted on /sys/fs/devices, /docker/abc/sub becomes
// /sys/fs/devices/sub. The kernel writes a blank in a mount point as \040, and optional fields
// such as shared:4 may precede the lone dash, so the filesystem type cannot be found by counting
// fields from the left.
INSTANTIATE_TEST_SUITE_P(
    Layouts, OwnCgroups,
    testing::Values(mounts_case{"both",
                                "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
                                "41 36 0:37 / /sys/fs/cgroup/devices rw,relatime - cgroup cgroup rw,devices\n"
                                "42 36 0:38 / /sys/fs/cgroup/freezer rw,relatime - cgroup cgroup rw,freezer\n"
                                "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
                                "6:freezer:/\n5:devices:/ci\n0::/ci/job\n",
                                {"/sys/fs/cgroup/unified/ci/job", "/sys/fs/cgroup/devices/ci",
                                 "/sys/fs/cgroup/freezer"}},
                    mounts_case{"unified_only_with_optional_fields",
                                "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
                                "0::/user.slice/session-1.scope\n",
                                {"/sys/fs/cgroup/user.slice/session-1.scope", "", ""}},
                    mounts_case{"a_container_s_own_root_and_a_blank",
                                "50 40 0:30 /docker/abc /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"
                                "51 40 0:31 /docker/abc /sys/fs/devices rw - cgroup cgroup rw,devices\n",
                                "3:devices:/docker/abc/sub\n0::/docker/abc\n",
                                {"/sys/fs/my cgroup", "/sys/fs/devices/sub", ""}},
                    mounts_case{"none", "22 1 0:21 / /sys rw - sysfs sysfs rw\n", "0::/\n", {"", "", ""}}),
    [](const testing::TestParamInfo<mounts_case> &info) { return std::string(info.param.name); });

// What an open or a mknod answers, as a word.
std::string outcome(int result) { return result >= 0 ? "ok" : errno == EPERM ? "EPERM" : std::strerror(errno); }

// Gives its results as one line of text, which a child can send through a pipe and the parent can
// compare whole.
std::string try_devices(const std::string &dir) {
    std::string seen;
    for (const char *node : {"/dev/null", "/dev/zero", "/dev/ptmx"}) {
        const int fd = open(node, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Skipping five characters turns "/dev/null" into "null". outcome() reads errno, so it has
        // to run before close() can change it.
        seen += std::string(node + 5) + " " + outcome(fd) + ", ";
        if (fd >= 0) close(fd);
    }
    const std::string copy = dir + "/null";
    // A new node with /dev/null's number under another path: a refusal here goes by the number,
    // not by the name.
    seen += "mknod " + outcome(mknod(copy.c_str(), S_IFCHR | 0600, makedev(1, 3)));
    // If mknod succeeded, the node must go, or the second call would meet EEXIST and the final
    // rmdir would find the directory occupied.
    unlink(copy.c_str());
    return seen;
}

class Fenced : public testing::TestWithParam<policy_mechanism> {};

// In a child of its own, which the fence moves into its cgroups: itself,
// and a process of the tree after join_tree(), are refused /dev/null (1:3)
// and every minor of /dev/ptmx's major 5, never /dev/zero; once the fence
// is gone, /dev/null opens again.
TEST_P(Fenced, TheKernelRefusesTheDeniedNumbers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char pattern[] = "/tmp/revozavoz-fence.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // The child makes no gtest assertions, since their results would stay in its own copy of the
    // process; it sends text, and the parent judges it.
    const pid_t child = fork();
    if (child == 0) {
        std::string seen;
        try {
            // /dev/zero is 1:5, so the first entry, which names minor 3, leaves it alone;
            // /dev/ptmx is 5:2 and falls under the second, which names no minor.
            const std::vector<denied_device> denied{{1, 3, "null"}, {5, std::nullopt, "major 5"}};
            {
                device_fence fence(denied, GetParam());
                seen = "self: " + try_devices(dir) + "; tree: ";
                int of_tree[2];
                if (pipe2(of_tree, O_CLOEXEC) != 0) _exit(1);
                const pid_t tree = fork();
                if (tree == 0) {
                    const std::string its = fence.join_tree() == 0 ? try_devices(dir) : "cannot join";
                    (void)!write(of_tree[1], its.data(), its.size());
                    // _exit runs no destructors, so this process's copy of the fence undoes
                    // nothing while the child still relies on it.
                    _exit(0);
                }
                // Unless this copy of the write end is closed, the read below never sees end of
                // file.
                close(of_tree[1]);
                char buffer[256];
                for (ssize_t got; (got = read(of_tree[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
                // The tree process is reaped inside the block, so it is gone before the fence's
                // destructor runs.
                waitpid(tree, nullptr, 0);
            }
            const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            seen += "; after: " + outcome(fd);
        } catch (const std::exception &e) {
            seen = std::string("unavailable: ") + e.what();
        }
        (void)!write(report[1], seen.data(), seen.size());
        _exit(0);
    }
    close(report[1]);
    std::string seen;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
    close(report[0]);
    waitpid(child, nullptr, 0);
    rmdir(dir.c_str());
    // Only an exception whose text contains "is mounted" skips the test; any other one goes on to
    // the comparison and fails with its message shown.
    if (seen.rfind("unavailable: ", 0) == 0 && seen.find("is mounted") != std::string::npos) GTEST_SKIP() << seen;
    const std::string each = "null EPERM, zero ok, ptmx EPERM, mknod EPERM";
    EXPECT_EQ(seen, "self: " + each + "; tree: " + each + "; after: ok");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, Fenced, testing::Values(policy_cgroup2, policy_cgroup1),
                         [](const testing::TestParamInfo<policy_mechanism> &info) {
                             return info.param == policy_cgroup2 ? std::string("cgroup2") : std::string("cgroup1");
                         });

}  // namespace
