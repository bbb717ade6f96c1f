// Every way a path can reach the node at /dev/watchdog (the routes both
// suites take, in routes.c) is answered by the emulated device, decided by
// what the path resolves to in the caller's own view; what only looks like
// it is not. A real watchdog is refused.
#include "emulator_test.hpp"
#include "routes.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/openat2.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// The links the misses go through, in a directory of their own.
struct route_files {
    // Set by the constructor before it makes any entry, because link() and at() both build their
    // paths from it.
    std::string dir;
    route_files() {
        char pattern[] = "/tmp/revozavoz-routes.XXXXXX";
        // mkdtemp fills in the X's in place, so pattern has to be a writable array and not a
        // string literal; dir then keeps a copy of the finished name.
        dir = mkdtemp(pattern);
        link("/dev/watchdog", "link");
        // Same last component as the device node but a plain directory, for the case where only
        // the name matches.
        mkdir((dir + "/watchdog").c_str(), 0700);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the targets in
    // /dev stay untouched.
    ~route_files() { std::filesystem::remove_all(dir); }
    // The target is stored as given. A relative one is resolved from dir when the link is
    // followed: "board-watchdog" leads to dir/board-watchdog.
    void link(const std::string &target, const std::string &name) const {
        symlink(target.c_str(), (dir + "/" + name).c_str());
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
};

// Goes through syscall() with a zeroed open_how, since openat2 rejects a mode that is set without
// a creating flag. The size argument tells the kernel which layout of the struct it is given.
// Failure is -1 with errno set, as with open.
int open_how_call(int dirfd, const char *path, int flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// A working directory (and root) of the calling thread's own.
bool own_fs() { return unshare(CLONE_FS) == 0; }

class InProcessRoute : public EmulatorTableTest<const route *> {};

// Each route gets a fresh, empty directory to work in. The emulated side is checked after run()
// has returned, from what the driver recorded, so a descriptor that merely opens is not enough:
// the registration must arrive too.
TEST_P(InProcessRoute, ReachesTheEmulatedDevice) {
    const route_files files;
    const std::string dir = files.at("route");
    mkdir(dir.c_str(), 0700);
    emulator::session session;
    const auto result = session.run([&] {
        const int fd = GetParam()->open(dir.c_str());
        // "register route" is 14 bytes (8 + 1 + 5), and a short write counts as a failure.
        const bool written = fd >= 0 && write(fd, "register route", 14) == 14;
        if (fd >= 0) close(fd);
        return written;
    });
    EXPECT_TRUE(result.value);
    // Fatal, because the next line asks for driver 1, which needs a connection to exist.
    ASSERT_EQ(session.connections(), 1u);
    EXPECT_THAT(session.driver(1).records(), testing::ElementsAre("register route"));
}

// unshare comes before chdir so that only the calling thread moves to /dev; without it every
// thread sharing the filesystem context would move as well. If either step fails, the result is -1
// with that step's errno.
int open_dev_then(const char *path) {
    if (!own_fs() || chdir("/dev") != 0) return -1;
    return open(path, O_RDWR | O_CLOEXEC);
}

// The pointers refer to elements of the routes array itself, so nothing is copied and they stay
// valid for the whole test run.
std::vector<const route *> every_route() {
    std::vector<const route *> all;
    for (unsigned i = 0; i < route_count; ++i) all.push_back(&routes[i]);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Routes, InProcessRoute, testing::ValuesIn(every_route()),
                         [](const testing::TestParamInfo<const route *> &info) {
                             // The route's name becomes part of the test name, so it must be
                             // unique and made of letters, digits and underscores, as GoogleTest
                             // demands.
                             return std::string(info.param->name);
                         });

struct miss_case {
    const char *label;
    // Takes the fixture's files because the directory name is known only once the test runs, after
    // the parameters were built.
    std::function<int(const route_files &)> open;
    int error;  // what the call fails with; 0: it succeeds, but on something else
};

class NotTheNode : public EmulatorTableTest<miss_case> {};

TEST_P(NotTheNode, IsNoClientOfTheDevice) {
    const route_files files;
    emulator::session session;
    const auto result = session.run([&] {
        const int fd = GetParam().open(files);
        // Saved before close, which could overwrite it. The value means something only when fd is
        // negative, and the return below uses it only then.
        const int error = errno;
        if (fd >= 0) close(fd);
        // A successful open is reported as 0, matching the error field: /dev/watchdog/ gives
        // ENOTDIR, while the directory opened by name gives 0.
        return fd >= 0 ? 0 : error;
    });
    EXPECT_EQ(result.value, GetParam().error);
    // Holds for the opens that succeed as well: getting a descriptor must not be counted as a
    // connection.
    EXPECT_EQ(session.connections(), 0u);
}

// The errors are the kernel's usual ones. A trailing slash demands a directory, hence ENOTDIR even
// through the link; O_NOFOLLOW and RESOLVE_NO_SYMLINKS stop at the link with ELOOP; a name that
// resolves to nothing gives ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Routes, NotTheNode,
    testing::Values(
        miss_case{"trailing_slash", [](const route_files &) { return open("/dev/watchdog/", O_RDWR); }, ENOTDIR},
        miss_case{"link_with_trailing_slash",
                  [](const route_files &f) { return open((f.at("link") + "/").c_str(), O_RDWR); }, ENOTDIR},
        miss_case{"link_not_followed",
                  [](const route_files &f) { return open(f.at("link").c_str(), O_RDWR | O_NOFOLLOW); }, ELOOP},
        miss_case{"openat2_without_links",
                  [](const route_files &f) {
                      return open_how_call(AT_FDCWD, f.at("link").c_str(), O_RDWR, RESOLVE_NO_SYMLINKS);
                  },
                  ELOOP},
        miss_case{"same_name_elsewhere",
                  [](const route_files &f) { return open(f.at("watchdog").c_str(), O_RDONLY | O_DIRECTORY); }, 0},
        // This thread's working directory is /dev, its process's is not.
        miss_case{"proc_self_is_the_process",
                  [](const route_files &) { return open_dev_then("/proc/self/cwd/watchdog"); }, ENOENT},
        miss_case{"longer_name", [](const route_files &) { return open("/dev/watchdogs", O_RDWR); }, ENOENT},
        miss_case{"o_path_is_a_plain_descriptor", [](const route_files &) { return open("/dev/watchdog", O_PATH); },
                  0}),
    [](const testing::TestParamInfo<miss_case> &info) { return std::string(info.param.label); });

// Stand-ins for a board's watchdogs: a file protected by name, and /dev/zero
// protected by its device number wherever it appears.
class Protected : public EmulatorTest {
protected:
    // Only fills in setup; each test then builds its session from it, so the protected file and
    // both links exist before the session starts.
    void SetUp() override {
        EmulatorTest::SetUp();
        setup.protect = {files.at("board-watchdog"), "/dev/zero"};
        // Opened and closed at once just to create an empty file.
        close(open(files.at("board-watchdog").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        files.link("board-watchdog", "to-board");
        files.link("/dev/zero", "to-zero");
    }
    route_files files;
    emulator::device_setup setup;
};

// Five ordinary opens cover the direct name, a link to it, and /dev/zero by link, by name and
// through /proc/self/root. The sixth result is for O_PATH, which names a file without opening the
// device behind it and is expected to succeed.
TEST_F(Protected, OpensFailWithEaccesByEveryRouteButOPath) {
    emulator::session session(setup);
    const auto result = session.run([&] {
        std::vector<int> errors;
        for (const std::string &path : {files.at("board-watchdog"), files.at("to-board"), files.at("to-zero"),
                                        std::string("/dev/zero"), std::string("/proc/self/root/dev/zero")}) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            errors.push_back(fd < 0 ? errno : 0);
            if (fd >= 0) close(fd);
        }
        const int path_only = open("/dev/zero", O_PATH | O_CLOEXEC);
        errors.push_back(path_only < 0 ? errno : 0);
        close(path_only);
        return errors;
    });
    EXPECT_THAT(result.value, testing::ElementsAre(EACCES, EACCES, EACCES, EACCES, EACCES, 0));
    EXPECT_EQ(session.connections(), 0u);
}

// Three ways round an ordinary open: making a second node with the device's number, opening by
// file handle, and handing the path to swapon. Each leaves a result and its errno, so the vector
// holds three pairs.
TEST_F(Protected, NoNodeOfAWatchdogsNumberCanBeMadeOrSwappedOnAndNoFileOpenedByHandle) {
    emulator::session session(setup);
    const std::string made = files.at("made");
    const auto result = session.run([&] {
        // Character device 1:5 is the number of /dev/zero on Linux, which setup.protect lists.
        const int by_number = mknod(made.c_str(), S_IFCHR | 0600, makedev(1, 5));
        const int number_error = errno;
        // file_handle ends in an array without a size of its own; bytes provides the room that the
        // kernel writes the handle into.
        struct {
            file_handle handle;
            unsigned char bytes[MAX_HANDLE_SZ];
        } named{};
        // On input this is the room available; the call fails with EOVERFLOW if it is too small.
        named.handle.handle_bytes = MAX_HANDLE_SZ;
        int mount_id = 0;
        // -2 marks that no handle could be obtained, so it cannot pass for the -1 of a refused
        // open_by_handle_at.
        const int fd = name_to_handle_at(AT_FDCWD, "/tmp", &named.handle, &mount_id, 0) == 0
                           ? open_by_handle_at(AT_FDCWD, &named.handle, O_RDONLY)
                           : -2;
        const int handle_error = errno;
        if (fd >= 0) close(fd);
        // The kernel would open it before it found it no swap file.
        const int swap = static_cast<int>(syscall(SYS_swapon, "/dev/zero", 0));
        const int swap_error = errno;
        return std::vector<int>{by_number, number_error, fd, handle_error, swap, swap_error};
    });
    EXPECT_THAT(result.value, testing::ElementsAre(-1, EPERM, -1, EPERM, -1, EACCES));
    struct stat status {};
    // Looks on disk after the run, so a node that was made despite the reported error would still
    // be noticed.
    EXPECT_NE(lstat(made.c_str(), &status), 0) << "the node was made";
}

}  // namespace
