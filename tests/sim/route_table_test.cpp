// The way revozavoz-sim would fail on a board, tried without one: in a private
// mount namespace, /dev is a fresh tmpfs whose /dev/watchdog and
// /dev/watchdog0 are recording devices (pty slaves of a devpts instance of
// our own: every byte written to one arrives at its master). Each route runs
// a program under the simulator; the first reaches the emulated device, the
// second is refused, and no byte ever reaches a recorder.
#include "device_fence.hpp"
#include "emulator/session.hpp"
#include "emulator/testing.hpp"
#include "routes.h"
#include "tree_pids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using revozavoz::test::host_pid_in_tree;
using testing::HasSubstr;

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

struct recorder {
    int master = -1;
    int slave = -1;  // held, so that the master never sees a hang-up
    std::string slave_path;

    // Bytes that reached the device since the start; a real watchdog would
    // have been armed by them.
    std::string received() const {
        std::string bytes;
        char buffer[256];
        for (;;) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

// The private namespace, made once for the whole process.
struct stand_in_board {
    bool ready = false;
    std::string why_not;
    std::string scratch;
    recorder watchdog, watchdog0;

    ~stand_in_board() {
        if (scratch.empty()) return;
        umount2((scratch + "/pts").c_str(), MNT_DETACH);
        std::filesystem::remove_all(scratch);
    }

    bool fail(const std::string &what) {
        why_not = what + ": " + std::strerror(errno);
        return false;
    }

    bool make_recorder(const std::string &pts, recorder &r) {
        r.master = open((pts + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int unlock = 0, number = -1;
        if (r.master < 0 || ioctl(r.master, TIOCSPTLCK, &unlock) != 0 || ioctl(r.master, TIOCGPTN, &number) != 0)
            return fail("a pty of the new devpts instance");
        r.slave_path = pts + "/" + std::to_string(number);
        r.slave = open(r.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (r.slave < 0 || tcgetattr(r.slave, &raw) != 0) return fail("the pty's slave");
        cfmakeraw(&raw);
        if (tcsetattr(r.slave, TCSANOW, &raw) != 0) return fail("raw mode");
        // A recorder that records nothing would prove nothing.
        pollfd arrived{r.master, POLLIN, 0};
        if (write(r.slave, "probe", 5) != 5 || poll(&arrived, 1, 5000) != 1 || r.received() != "probe") {
            return fail("the recorder's own probe");
        }
        return true;
    }

    bool bind_file(const std::string &from, const std::string &to) {
        const int made = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (made < 0) return fail("creating " + to);
        close(made);
        return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0 || fail("binding " + to);
    }

    bool set_up() {
        if (geteuid() != 0) {
            const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("no user namespace");
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + uid + " 1");
            write_file("/proc/self/gid_map", "0 " + gid + " 1");
        } else if (unshare(CLONE_NEWNS) != 0) {
            return fail("no private mount namespace");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
        char pattern[] = "/tmp/revozavoz-board.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return fail("mkdtemp");
        scratch = pattern;
        const std::string saved = scratch + "/dev", pts = scratch + "/pts";
        mkdir(saved.c_str(), 0700);
        mkdir(pts.c_str(), 0700);
        if (mount("/dev", saved.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("keeping /dev");
        if (mount("board-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return fail("a tmpfs over /dev");
        for (const char *node : {"null", "zero", "full", "random", "urandom"}) {
            if (!bind_file(saved + "/" + node, std::string("/dev/") + node)) return false;
        }
        // For a file system of a route's own, where the machine has one; open
        // to every user, as a distribution makes it.
        struct stat fuse {};
        if (stat((saved + "/fuse").c_str(), &fuse) == 0 && S_ISCHR(fuse.st_mode) &&
            (mknod("/dev/fuse", S_IFCHR | 0666, fuse.st_rdev) != 0 || chmod("/dev/fuse", 0666) != 0))
            return fail("/dev/fuse");
        mkdir("/dev/shm", 01777);
        if (symlink("/proc/self/fd", "/dev/fd") != 0) return fail("/dev/fd");
        if (mount("board-pts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0600") != 0)
            return fail("a new devpts instance");
        if (!make_recorder(pts, watchdog) || !make_recorder(pts, watchdog0)) return false;
        if (!bind_file(watchdog.slave_path, "/dev/watchdog") || !bind_file(watchdog0.slave_path, "/dev/watchdog0"))
            return false;
        umount2(saved.c_str(), MNT_DETACH);
        struct stat status {};
        // Never go on unless the stand-ins are the ones in place.
        if (stat("/dev/watchdog", &status) != 0 || !S_ISCHR(status.st_mode)) return fail("/dev/watchdog in place");
        if (stat("/dev/watchdog0", &status) != 0 || !S_ISCHR(status.st_mode)) return fail("/dev/watchdog0 in place");
        setenv("WATCHDOG_RDEV", std::to_string(status.st_rdev).c_str(), 1);
        // A process outside the tree that holds a stand-in open.
        setenv("OUTSIDE_PID", std::to_string(getpid()).c_str(), 1);
        setenv("OUTSIDE_FD", std::to_string(watchdog0.slave).c_str(), 1);
        // And a handle of it that every run inherits: no pid of the tree names it.
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        if (handle < 0 || fcntl(handle, F_SETFD, 0) != 0) return fail("pidfd_open");
        setenv("OUTSIDE_PIDFD", std::to_string(handle).c_str(), 1);
        return true;
    }
};

stand_in_board &board() {
    static stand_in_board made;
    static const bool tried = [] {
        made.ready = made.set_up();
        return true;
    }();
    (void)tried;
    return made;
}

struct run_result {
    int status = -1;
    std::string out, err;
    std::vector<json> events;
};

std::string caught(const char *name) { return board().scratch + "/" + name; }

// Starts argv with stdout and stderr caught; before_exec runs in the child.
pid_t start(const std::vector<std::string> &args, void (*before_exec)() = nullptr) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Emptied before the start: nothing of the last run's is read as this one's.
    const int o = open(caught("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = open(caught("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = fork();
    if (child == 0) {
        dup2(o, 1);
        dup2(e, 2);
        // No pid inside the tree names the simulator: routes that aim at it are told.
        setenv("SIMULATOR_PID", std::to_string(getpid()).c_str(), 1);
        if (before_exec != nullptr) before_exec();
        execv(argv[0], argv.data());
        _exit(126);
    }
    close(o);
    close(e);
    return child;
}

run_result finish(pid_t child) {
    run_result result;
    waitpid(child, &result.status, 0);
    result.out = read_file(caught("out"));
    result.err = read_file(caught("err"));
    return result;
}

run_result run(const std::vector<std::string> &args, void (*before_exec)() = nullptr) {
    return finish(start(args, before_exec));
}

// before_exec: become_nobody, or nothing.
run_result run_route(const std::string &route, void (*before_exec)() = nullptr) {
    const std::string dir = board().scratch + "/" + route + (before_exec != nullptr ? "-as-another" : "");
    const std::string log = dir + "/log";
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    run_result result =
        run({SIM_BINARY, "--json", "--log=" + log, "--protect=/dev/watchdog0", "--", ROUTE_CLIENT, route, dir},
            before_exec);
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) result.events.push_back(json::parse(line));
    return result;
}

std::vector<json> of_kind(const run_result &r, const std::string &kind) {
    std::vector<json> found;
    for (const json &e : r.events) {
        if (e["event"] == kind) found.push_back(e);
    }
    return found;
}

class Board : public testing::Test {
protected:
    void SetUp() override {
        REVOZAVOZ_REQUIRE_EMULATOR();
        if (!board().ready) {
            if (revozavoz::emulator::emulator_required()) FAIL() << "no stand-in board: " << board().why_not;
            GTEST_SKIP() << "no stand-in board: " << board().why_not;
        }
    }
    void TearDown() override {
        if (!board().ready) return;
        EXPECT_EQ(board().watchdog.received(), "") << "bytes reached /dev/watchdog";
        EXPECT_EQ(board().watchdog0.received(), "") << "bytes reached /dev/watchdog0";
    }
};

class SimulatedRoute : public Board, public testing::WithParamInterface<std::string> {};

TEST_P(SimulatedRoute, ReachesTheEmulatedDevice) {
    const run_result r = run_route(GetParam());
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    const std::vector<json> registered = of_kind(r, "register");
    ASSERT_EQ(registered.size(), 1u) << r.err;
    EXPECT_EQ(registered[0]["name"], GetParam());
}

// The shared routes, then those only a program of its own can take.
std::vector<std::string> simulated_routes() {
    std::vector<std::string> names;
    for (unsigned i = 0; i < route_count; ++i) names.emplace_back(routes[i].name);
    for (const char *name :
         {"proc_self_cwd", "nested_bind",
          // Beyond the path's text: links longer than any
          // fixed buffer, as many as the kernel follows, /proc
          // of another pid namespace, O_PATH and /proc/self/fd.
          "nested_links", "forty_links", "o_path_new_pid_namespace", "o_path_status", "second_client",
          // The device's descriptors lie in a range of their own, and so does
          // every copy of one; an ordinary descriptor there is no device's.
          "copy_dup", "copy_dup2", "copy_dup3", "copy_dupfd", "copy_dupfd_wide_command", "copy_dupfd_cloexec",
          "select_on_device", "ordinary_in_range", "number_reused", "spare_below"})
        names.emplace_back(name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Routes, SimulatedRoute, testing::ValuesIn(simulated_routes()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// What would take a device descriptor out of its range is refused: a copy
// at a number outside it, and a message that passes one over a socket. A
// close_range over the range closes the device's descriptor as close does.
struct range_case {
    const char *route;
    const char *out;
    bool closed;  // the model saw the descriptor closed before the program ended
};

class DescriptorRange : public Board, public testing::WithParamInterface<range_case> {};

TEST_P(DescriptorRange, KeepsTheDevicesDescriptorsInTheRange) {
    const range_case &c = GetParam();
    const run_result r = run_route(c.route);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    EXPECT_EQ(of_kind(r, "open").size(), 1u) << r.err;
    if (!c.closed) return;
    const std::vector<json> closed = of_kind(r, "close");
    EXPECT_TRUE(of_kind(r, "register").empty()) << r.err;
    ASSERT_EQ(closed.size(), 1u) << r.err;
    EXPECT_EQ(closed[0]["released"], false);
    EXPECT_LT(closed[0]["t"].get<double>(), of_kind(r, "exit").at(0)["t"].get<double>());
}

INSTANTIATE_TEST_SUITE_P(Routes, DescriptorRange,
                         testing::Values(range_case{"copy_dup2_outside", "dup2 EBADF\n", false},
                                         range_case{"copy_dup3_outside", "dup3 EBADF\n", false},
                                         range_case{"pass_over_socket", "sendmsg EPERM\n", false},
                                         range_case{"pass_late_over_socket", "sendmsg EPERM\n", false},
                                         range_case{"copy_by_own_listener", "seccomp EBUSY\n", false},
                                         range_case{"closed_by_range", "closed\n", true}),
                         [](const testing::TestParamInfo<range_case> &info) { return std::string(info.param.route); });

struct refused_case {
    const char *route;
    const char *out;
    const char *path;  // as the program named it; empty: any
};

class RefusedRoute : public Board, public testing::WithParamInterface<refused_case> {};

TEST_P(RefusedRoute, IsRefusedAndReported) {
    const refused_case &c = GetParam();
    const run_result r = run_route(c.route);
    if (r.out.rfind("no ", 0) == 0) GTEST_SKIP() << r.out;  // a kernel without what the route needs
    EXPECT_EQ(r.out, c.out) << r.err;
    const std::vector<json> refused = of_kind(r, "refused");
    ASSERT_EQ(refused.size(), 1u) << r.err;
    EXPECT_THAT(refused[0]["path"].get<std::string>(), HasSubstr(c.path));
    EXPECT_FALSE(refused[0]["reason"].get<std::string>().empty());
    EXPECT_TRUE(of_kind(r, "open").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RefusedRoute,
    testing::Values(refused_case{"other", "open EACCES\n", "/dev/watchdog0"},
                    refused_case{"other_link", "open EACCES\n", "link0"},
                    refused_case{"other_proc_self_cwd", "open EACCES\n", "/proc/self/cwd/watchdog0"},
                    refused_case{"other_chroot", "open EACCES\n", "/watchdog0"},
                    refused_case{"mknod", "mknod EPERM\n", "made"},
                    refused_case{"by_handle", "open_by_handle_at EPERM\n", ""},
                    refused_case{"other_nested_links", "open EACCES\n", "n3/watchdog0"},
                    refused_case{"other_o_path_new_pid_namespace", "open EACCES\n", "/proc/self/fd/"},
                    refused_case{"other_o_path_thread_self", "open EACCES\n", "/proc/thread-self/fd/"},
                    refused_case{"userfaultfd_node", "open EACCES\n", "uffd"}),
    [](const testing::TestParamInfo<refused_case> &info) { return std::string(info.param.route); });

struct blocked_case {
    const char *route;
    const char *out;
};

// Calls that would take the tree around what the supervisor sees, or hold
// it up while it reads, and a lookup it cannot make: each fails, and no
// client is made.
const blocked_case blocked_cases[] = {
    {"forty_one_links", "open ELOOP\n"},
    {"page_swap", "userfaultfd EPERM\n"},
    {"rings", "io_uring_setup ENOSYS io_uring_enter ENOSYS io_uring_register ENOSYS\n"},
    {"taken_from_outside", "pidfd_getfd EPERM\n"},
#if defined(__x86_64__)
    {"other_abi", "int 0x80 SIGSYS x32 SIGSYS\n"},
#endif
    // The tree's /proc names only the tree; no pid of it names the simulator
    // (squeezed from outside, see below).
    {"opened_from_outside", "open ENOENT\n"},
    {"status_without_descriptors", "prlimit ESRCH\n"},
};

class BlockedRoute : public Board, public testing::WithParamInterface<blocked_case> {};

TEST_P(BlockedRoute, FailsAndReachesNoDevice) {
    const run_result r = run_route(GetParam().route);
    EXPECT_EQ(r.out, GetParam().out) << r.err;
    EXPECT_TRUE(of_kind(r, "open").empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, BlockedRoute, testing::ValuesIn(blocked_cases),
                         [](const testing::TestParamInfo<blocked_case> &info) {
                             return std::string(info.param.route);
                         });

// The path, or the bytes written, in a mapping of a file system whose
// server (a child of the caller) never answers a read: the supervisor's
// read of them cannot finish. So too its own lookup of a path in such a
// file system, or its close of a copy of a descriptor of it (one in the
// device's range, where the supervisor looks). The caller is killed, the
// log says why, and once the tree has been killed too the run ends.
struct stalled_case {
    const char *route;
    const char *call;
    const char *out;
};

class StalledRoute : public Board, public testing::WithParamInterface<stalled_case> {};

TEST_P(StalledRoute, KillsTheCallerAndSaysWhy) {
    const run_result r = run_route(GetParam().route);
    umount2((board().scratch + "/" + GetParam().route + "/fuse").c_str(), MNT_DETACH);
    if (r.out.rfind("no ", 0) == 0) GTEST_SKIP() << r.out;  // no FUSE here
    EXPECT_EQ(r.out, GetParam().out) << r.err;
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGKILL) << r.err;
    const std::vector<json> stalled = of_kind(r, "memory-stalled");
    const std::vector<json> exited = of_kind(r, "exit");
    ASSERT_EQ(stalled.size(), 1u) << r.err;
    ASSERT_EQ(exited.size(), 1u) << r.err;
    EXPECT_EQ(stalled[0]["pid"], exited[0]["pid"]);
    EXPECT_EQ(stalled[0]["call"], GetParam().call);
    EXPECT_TRUE(of_kind(r, "register").empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Routes, StalledRoute,
                         testing::Values(stalled_case{"stalled_path", "openat", "mapped\n"},
                                         stalled_case{"stalled_write", "write", "mapped\n"},
                                         stalled_case{"stalled_status", "newfstatat", "mapped\n"},
                                         stalled_case{"stalled_lookup", "openat", "mounted\n"},
                                         stalled_case{"stalled_flush", "write", "mounted\n"}),
                         [](const testing::TestParamInfo<stalled_case> &info) {
                             return std::string(info.param.route);
                         });

// Held by a server outside the tree, the memory does not come once the tree
// is killed either: the simulator gives up with one line. A FUSE server
// that has taken the read holds the reading thread until it answers or
// goes, so the simulator's exit completes only once the server has gone.
TEST_F(Board, MemoryHeldOutsideTheTreeEndsTheSimulator) {
    const std::string dir = board().scratch + "/outside";
    mkdir(dir.c_str(), 0755);
    const pid_t server = start({ROUTE_CLIENT, "serve_fuse", dir});
    const std::string file = dir + "/fuse/file";
    struct stat status {};
    int server_status = 0;
    bool mounted = stat(file.c_str(), &status) == 0;
    while (!mounted && waitpid(server, &server_status, WNOHANG) == 0) {
        usleep(10000);
        mounted = stat(file.c_str(), &status) == 0;
    }
    if (!mounted) GTEST_SKIP() << "no FUSE here";
    const std::string route_dir = board().scratch + "/stalled_outside";
    mkdir(route_dir.c_str(), 0777);
    setenv("STALL_FILE", file.c_str(), 1);
    const pid_t simulator = start({SIM_BINARY, "--", ROUTE_CLIENT, "stalled_outside", route_dir});
    unsetenv("STALL_FILE");
    while (read_file(caught("err")).find("outside the tree") == std::string::npos && kill(simulator, 0) == 0)
        usleep(10000);
    kill(server, SIGKILL);
    waitpid(server, &server_status, 0);
    const run_result r = finish(simulator);
    umount2((dir + "/fuse").c_str(), MNT_DETACH);
    EXPECT_EQ(r.out, "mapped\n") << r.err;
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("outside the tree"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// The decision is made on the path as it was; the kernel's own lookup of
// what it is a moment later finds at worst a placeholder ("covered").
TEST_F(Board, APathRewrittenDuringTheOpenReachesNoRealNode) {
    const run_result r = run_route("race");
    long emulated = -1, refused = -1, elsewhere = -1, covered = -1, failed = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "emulated %ld refused %ld elsewhere %ld covered %ld failed %ld", &emulated,
                          &refused, &elsewhere, &covered, &failed),
              5)
        << r.out << r.err;
    EXPECT_EQ(emulated + refused + elsewhere + covered + failed, 3000);
    EXPECT_GT(emulated, 0);
    EXPECT_GT(refused, 0);
    std::printf("%s", r.out.c_str());
}

void become_nobody() {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}

// Whether nobody can run the simulator and the client: a checkout under a
// 0700 directory (mktemp -d) keeps them out of its reach.
bool nobody_can_run_the_tools() {
    const pid_t child = fork();
    if (child == 0) {
        become_nobody();
        _exit(access(SIM_BINARY, X_OK) == 0 && access(ROUTE_CLIENT, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Not root: the nodes are covered in a user namespace of the program's own.
TEST_F(Board, AsAnotherUserItCoversTheNodesInAUserNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    if (!nobody_can_run_the_tools()) GTEST_SKIP() << "the build tree is out of reach of user nobody";
    const std::string dir = board().scratch + "/nobody";
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    chmod(board().scratch.c_str(), 0755);
    const run_result plain = run({SIM_BINARY, "--", ROUTE_CLIENT, "plain", dir}, become_nobody);
    const run_result other =
        run({SIM_BINARY, "--protect=/dev/watchdog0", "--", ROUTE_CLIENT, "other", dir}, become_nobody);
    if (plain.err.find("user namespace") != std::string::npos) GTEST_SKIP() << plain.err;
    EXPECT_EQ(plain.out, "ok\n") << plain.err;
    EXPECT_THAT(plain.err, HasSubstr("register"));
    EXPECT_EQ(other.out, "open EACCES\n") << other.err;
}

// The same routes, where they apply to a user who is not root.
TEST_F(Board, AsAnotherUserTheRoutesAroundThePathFailToo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    if (!nobody_can_run_the_tools()) GTEST_SKIP() << "the build tree is out of reach of user nobody";
    chmod(board().scratch.c_str(), 0755);
    std::vector<blocked_case> cases(std::begin(blocked_cases), std::end(blocked_cases));
    cases.push_back({"other_nested_links", "open EACCES\n"});
    for (const blocked_case &c : cases) {
        const run_result r = run_route(c.route, become_nobody);
        if (r.err.find("user namespace") != std::string::npos) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.out, c.out) << c.route << ": " << r.err;
        EXPECT_TRUE(of_kind(r, "open").empty()) << c.route;
    }
}

// The same for a user who is not root, whose tree mounts its file system
// in a user namespace of its own.
TEST_F(Board, AsAnotherUserAStalledLookEndsToo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    if (!nobody_can_run_the_tools()) GTEST_SKIP() << "the build tree is out of reach of user nobody";
    chmod(board().scratch.c_str(), 0755);
    for (const char *route : {"stalled_path", "stalled_lookup", "stalled_flush"}) {
        const run_result r = run_route(route, become_nobody);
        umount2((board().scratch + "/" + route + "-as-another/fuse").c_str(), MNT_DETACH);
        if (r.err.find("user namespace") != std::string::npos) GTEST_SKIP() << r.err;
        if (r.out.rfind("no ", 0) == 0) GTEST_SKIP() << r.out;
        ASSERT_TRUE(WIFEXITED(r.status)) << route << ": " << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGKILL) << route << ": " << r.out << r.err;
        EXPECT_EQ(of_kind(r, "memory-stalled").size(), 1u) << route << ": " << r.err;
    }
}

// A node named to protect that cannot be examined would be a hole.
TEST_F(Board, APathToProtectThatIsNoNodeStopsTheStart) {
    for (const auto &[path, message] :
         {std::pair<std::string, std::string>{"/nonexistent", "cannot protect /nonexistent: No such file or directory"},
          {"/tmp", "cannot protect /tmp: it is a directory"}}) {
        const run_result r = run({SIM_BINARY, "--protect=" + path, "--", "/bin/true"});
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << path;
        EXPECT_THAT(r.err, HasSubstr(message));
    }
}

// A thread of a running process cannot be given a mount namespace.
TEST_F(Board, NoInProcessSessionRunsBesideARealNode) {
    EXPECT_THAT([] { revozavoz::emulator::session session; },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("a real watchdog is reachable at /dev/watchdog")));
}

// As a user without a user namespace, the real node cannot be covered.
void become_nobody_without_namespaces() {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),  // the flags' low word
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(std::size(program)), program};
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
        _exit(125);
}

TEST_F(Board, FailsClosedWhenTheRealNodeCannotBeCovered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    if (!nobody_can_run_the_tools()) GTEST_SKIP() << "the build tree is out of reach of user nobody";
    chmod(board().scratch.c_str(), 0755);
    const run_result r = run({SIM_BINARY, "--", "/bin/true"}, become_nobody_without_namespaces);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("a real watchdog is reachable at /dev/watchdog"));
    EXPECT_THAT(r.err, HasSubstr("not root, and no user namespace"));
}

// The kernel's deny list, and what the program would inherit: routes that go
// around the supervisor, each answered by the kernel or by a refusal to start.

// Who runs the simulator, and which device policy it installs.
struct fence_run {
    bool as_nobody = false;
    const char *mechanism = nullptr;  // REVOZAVOZ_DEVICE_POLICY, or both
};
fence_run fenced;  // read by the child before it execs

void become_fenced_user() {
    if (fenced.mechanism != nullptr) setenv("REVOZAVOZ_DEVICE_POLICY", fenced.mechanism, 1);
    if (fenced.as_nobody) become_nobody();
}

run_result run_fenced(const std::string &route, const fence_run &how, void (*before)() = nullptr) {
    fenced = how;
    const std::string dir = board().scratch + "/" + route + (how.as_nobody ? "-nobody" : "");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    chmod(board().scratch.c_str(), 0755);
    static void (*first)() = nullptr;
    first = before;
    return run({SIM_BINARY, "--protect=/dev/watchdog0", "--", ROUTE_CLIENT, route, dir}, [] {
        // Nothing inherited but what the route gives: not the caller's terminal, whose number a stand-in may share.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        if (first != nullptr) first();
        become_fenced_user();
    });
}

// A simulator with threads of its own (a sanitizer's) cannot make one.
bool no_user_namespace(const run_result &r) {
    return r.err.find("not root, and no user namespace") != std::string::npos;
}

class Fence : public Board {
protected:
    void SetUp() override {
        Board::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the deny list is root's";
    }
    // The user nobody's run of the same route; false (and why) when it cannot be made.
    bool nobody_available(std::string &why) {
        if (!nobody_can_run_the_tools()) why = "the build tree is out of reach of user nobody";
        return why.empty();
    }
};

// What the program would inherit is looked at before it runs.
struct inherited_case {
    const char *name;
    void (*open_it)();
    const char *message;
};

void inherit_watchdog0() { dup2(open("/dev/watchdog0", O_WRONLY | O_NOCTTY | O_CLOEXEC), 5); }
void inherit_watchdog() { dup2(open("/dev/watchdog", O_WRONLY | O_NOCTTY | O_CLOEXEC), 5); }
void inherit_watchdog0_path() { dup2(open("/dev/watchdog0", O_PATH | O_CLOEXEC), 5); }
void inherit_io_uring() {
    io_uring_params params{};
    dup2(static_cast<int>(syscall(SYS_io_uring_setup, 4, &params)), 5);
}

class InheritedDescriptor : public Fence, public testing::WithParamInterface<inherited_case> {};

TEST_P(InheritedDescriptor, StopsTheStart) {
    for (const bool as_nobody : {false, true}) {
        std::string why;
        if (as_nobody && !nobody_available(why)) {
            std::printf("as nobody: skipped, %s\n", why.c_str());
            continue;
        }
        const run_result r = run_fenced("plain", {as_nobody, nullptr}, GetParam().open_it);
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
        EXPECT_EQ(r.out, "") << "the program ran";
        EXPECT_THAT(r.err, HasSubstr(GetParam().message)) << (as_nobody ? "as nobody" : "as root");
        EXPECT_THAT(r.err, HasSubstr("refusing to run"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, InheritedDescriptor,
    testing::Values(
        inherited_case{"watchdog0", inherit_watchdog0, "descriptor 5 (/dev/watchdog0) is character device"},
        inherited_case{"watchdog", inherit_watchdog, "descriptor 5 (/dev/watchdog) is character device"},
        inherited_case{"watchdog0_path", inherit_watchdog0_path, "descriptor 5 (/dev/watchdog0) is character device"},
        inherited_case{"io_uring", inherit_io_uring, "descriptor 5 (anon_inode:[io_uring]) is an io_uring"}),
    [](const testing::TestParamInfo<inherited_case> &info) { return std::string(info.param.name); });

// A path rewritten during the open, to the simulator's own view of the
// nodes (where they are not covered) or to a copy of a protected number made
// before it ran: whatever the supervisor judged, the kernel refuses the
// device, by each mechanism.
struct race_case {
    const char *name;
    const char *target;  // RACE_TARGET; empty: the copy
    const char *mechanism;
};

struct race_outcome {
    long null = -1, eperm = -1, eacces = -1, emulated = -1, other = -1, wrote = -1;
};

race_outcome race_outcome_of(const run_result &r) {
    race_outcome o;
    std::sscanf(r.out.c_str(), "null %ld eperm %ld eacces %ld emulated %ld other %ld wrote %ld", &o.null, &o.eperm,
                &o.eacces, &o.emulated, &o.other, &o.wrote);
    return o;
}

// A directory opened outside the tree's mount namespace, inherited as 6.
void inherit_dev_directory() { dup2(open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC), 6); }

// As root a directory from outside stops the start: it walks the mounts
// outside the tree's, up to the host's /proc.
void expect_refused(const run_result &r, const std::string &why) {
    EXPECT_NE(WEXITSTATUS(r.status), 0) << r.out << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr(why)) << r.err;
    EXPECT_EQ(r.out, "") << r.err;
}
void expect_refused_for_the_directory(const run_result &r) {
    expect_refused(r, "is a directory outside the tree's mounts");
}

class KernelRace : public Fence, public testing::WithParamInterface<race_case> {};

TEST_P(KernelRace, NeverReachesTheDevice) {
    // The copy: outside the fence its open fails otherwise (a pty's number
    // off its devpts), so an EPERM inside is the policy's.
    const std::string copy = board().scratch + "/copy0";
    struct stat stand_in {};
    ASSERT_EQ(stat("/dev/watchdog0", &stand_in), 0);
    unlink(copy.c_str());
    ASSERT_EQ(mknod(copy.c_str(), S_IFCHR | 0600, stand_in.st_rdev), 0) << std::strerror(errno);
    const int outside = open(copy.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    EXPECT_TRUE(outside < 0 && errno != EPERM) << "outside the fence";
    if (outside >= 0) close(outside);

    setenv("RACE_TARGET", *GetParam().target != '\0' ? GetParam().target : copy.c_str(), 1);
    const bool through_directory = std::strncmp(GetParam().target, "dirfd:", 6) == 0;
    const run_result r =
        run_fenced("race_kernel", {false, GetParam().mechanism}, through_directory ? inherit_dev_directory : nullptr);
    unsetenv("RACE_TARGET");
    if (through_directory) return expect_refused_for_the_directory(r);
    const race_outcome o = race_outcome_of(r);
    EXPECT_EQ(o.wrote, 0) << r.out;
    EXPECT_EQ(o.null + o.eperm + o.eacces + o.emulated + o.other, 3000) << r.out << r.err;
    std::printf("%s: %s", GetParam().name, r.out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Routes, KernelRace,
    testing::Values(race_case{"proc_root_watchdog0_cgroup2", "proc_root:/dev/watchdog0", "cgroup2"},
                    race_case{"proc_root_watchdog0_cgroup1", "proc_root:/dev/watchdog0", "cgroup1"},
                    race_case{"proc_root_watchdog_cgroup2", "proc_root:/dev/watchdog", "cgroup2"},
                    race_case{"proc_root_watchdog_cgroup1", "proc_root:/dev/watchdog", "cgroup1"},
                    race_case{"copy_cgroup2", "", "cgroup2"}, race_case{"copy_cgroup1", "", "cgroup1"},
                    // /dev as it is outside the tree's mount namespace, with no cover.
                    race_case{"inherited_directory_cgroup2", "dirfd:watchdog0", "cgroup2"},
                    race_case{"inherited_directory_cgroup1", "dirfd:watchdog0", "cgroup1"}),
    [](const testing::TestParamInfo<race_case> &info) { return std::string(info.param.name); });

// As nobody there is no policy: the simulator is not dumpable, so its own
// view is out of reach of the tree.
TEST_F(Fence, AsNobodyTheSimulatorsOwnViewIsOutOfReach) {
    std::string why;
    if (!nobody_available(why)) GTEST_SKIP() << why;
    setenv("RACE_TARGET", "proc_root:/dev/watchdog0", 1);
    const run_result r = run_fenced("race_kernel", {true, nullptr});
    unsetenv("RACE_TARGET");
    if (no_user_namespace(r)) GTEST_SKIP() << r.err;
    const race_outcome o = race_outcome_of(r);
    EXPECT_EQ(o.wrote, 0) << r.out;
    EXPECT_EQ(o.eperm, 0) << "no policy without root: " << r.out;
    EXPECT_EQ(o.null + o.eacces + o.emulated + o.other, 3000) << r.out << r.err;
}

// The cover over a real node: root may take it off, and meets a refusal
// under it (the supervisor's EACCES; the kernel's EPERM behind it, as the
// races show); nobody cannot, since it is a mount of a more privileged
// namespace (locked), and meets the read-only cover.
TEST_F(Fence, TheCoverComesOffOnlyForRootAndThenTheOpenIsRefused) {
    for (const char *mechanism : {"cgroup2", "cgroup1"}) {
        const run_result r = run_fenced("unmount_cover", {false, mechanism});
        EXPECT_THAT(r.out, testing::AnyOf("umount ok\nopen EACCES\n", "umount ok\nopen EPERM\n"))
            << mechanism << ": " << r.err;
    }
    std::string why;
    if (!nobody_available(why)) GTEST_SKIP() << "as nobody: " << why;
    const run_result r = run_fenced("unmount_cover", {true, nullptr});
    if (no_user_namespace(r)) GTEST_SKIP() << r.err;
    EXPECT_THAT(r.out, testing::StartsWith("umount EINVAL\nopen ")) << r.err;
    EXPECT_THAT(r.out, testing::Not(HasSubstr("wrote"))) << r.err;
}

bool gone_within(pid_t pid, int milliseconds) {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) return errno == ESRCH;
    pollfd exited{handle, POLLIN, 0};
    const bool gone = poll(&exited, 1, milliseconds) == 1;
    close(handle);
    return gone;
}

// Waits until the started simulator has ended or what it wrote to path
// holds text: false when it ended.
bool until_written(pid_t simulator, const std::string &path, const std::string &text) {
    // Generous: what is asserted is that it comes, not how soon.
    for (int round = 0; round < 60000; ++round) {
        if (read_file(path).find(text) != std::string::npos) return true;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(simulator), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return false;
        usleep(1000);
    }
    return false;
}

// A grandchild tries to kill the simulator and then answers its own calls.
// From inside, the simulator has no pid to be signalled by, so it is killed
// from outside here: the grandchild, which no parent-death signal reaches,
// goes too.
struct killed_run {
    run_result r;
    bool running = false;
    pid_t simulator = 0, grandchild = 0, named = 0;
};

killed_run kill_from_outside(const fence_run &how) {
    fenced = how;
    const std::string dir = board().scratch + "/kill_simulator" + (how.as_nobody ? "-nobody" : "");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    chmod(board().scratch.c_str(), 0755);
    unlink((dir + "/grandchild").c_str());
    killed_run k;
    k.simulator =
        start({SIM_BINARY, "--protect=/dev/watchdog0", "--", ROUTE_CLIENT, "kill_simulator", dir}, become_fenced_user);
    k.running =
        until_written(k.simulator, dir + "/grandchild", "\n") && until_written(k.simulator, caught("out"), "kill ");
    pid_t inside = 0;
    std::istringstream(read_file(dir + "/grandchild")) >> inside >> k.named;
    if (k.running) k.grandchild = host_pid_in_tree(k.simulator, inside);
    kill(k.simulator, SIGKILL);
    k.r = finish(k.simulator);
    return k;
}

class KilledSimulator : public Fence, public testing::WithParamInterface<const char *> {};

// The tree dies with the simulator, and nothing it opened meanwhile reached
// a node.
TEST_P(KilledSimulator, TakesTheWholeTreeWithIt) {
    const killed_run k = kill_from_outside({false, GetParam()});
    ASSERT_TRUE(k.running) << k.r.out << k.r.err;
    ASSERT_GT(k.grandchild, 0);
    EXPECT_THAT(k.r.out, testing::StartsWith("kill ESRCH\n"));
    // Generous: what is asserted is that it ends, not how soon.
    EXPECT_TRUE(gone_within(k.grandchild, 60000)) << "the tree runs on without the simulator";
    EXPECT_THAT(k.r.out, testing::Not(HasSubstr("wrote")));
    // And the simulator's cgroups go after it.
    const std::string prefix = "revozavoz-sim." + std::to_string(k.simulator) + ".";
    std::vector<std::string> left;
    for (int round = 0; round < 6000; ++round) {
        left.clear();
        const revozavoz::emulator::own_cgroups own =
            revozavoz::emulator::find_own_cgroups(read_file("/proc/self/mountinfo"), read_file("/proc/self/cgroup"));
        for (const std::string &hierarchy : {own.unified, own.devices, own.freezer}) {
            std::error_code error;
            for (const auto &entry : std::filesystem::directory_iterator(hierarchy, error)) {
                if (entry.path().filename().string().rfind(prefix, 0) == 0) left.push_back(entry.path());
            }
        }
        if (left.empty()) break;
        usleep(10000);
    }
    EXPECT_THAT(left, testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, KilledSimulator, testing::Values("cgroup2", "cgroup1"));

// The kernel's checks of a node's permission include its device policy: a
// watch on a denied node, which would hand over descriptors of it, is
// refused too.
TEST_F(Fence, AWatchOnADeniedNodeIsRefused) {
    // Outside the fence the same watch is allowed.
    const int outside = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
    if (outside < 0) GTEST_SKIP() << "no fanotify: " << std::strerror(errno);
    EXPECT_EQ(fanotify_mark(outside, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, "/dev/watchdog0"), 0) << std::strerror(errno);
    close(outside);
    for (const char *mechanism : {"cgroup2", "cgroup1"}) {
        const run_result r = run_fenced("watch_node", {false, mechanism});
        if (r.out == "no fanotify\n") GTEST_SKIP() << r.out;
        EXPECT_EQ(r.out, "fanotify_mark EPERM\n") << mechanism << ": " << r.err;
    }
}

// A program that drops from root to another user can neither leave its
// cgroups nor loosen them, nor kill the simulator: they are root's.
TEST_F(Fence, ATreeThatDropsRootCannotLeaveOrLoosenTheFence) {
    const revozavoz::emulator::own_cgroups own =
        revozavoz::emulator::find_own_cgroups(read_file("/proc/self/mountinfo"), read_file("/proc/self/cgroup"));
    if (own.unified.empty() || own.devices.empty()) GTEST_SKIP() << "shown where both hierarchies are mounted";
    setenv("CGROUP_HOMES", (own.unified + ":" + own.devices).c_str(), 1);
    const run_result r = run_fenced("leave_the_fence", {false, nullptr});
    unsetenv("CGROUP_HOMES");
    EXPECT_EQ(r.out, "home EACCES\nsimulator's EACCES\nhome EACCES\nsimulator's EACCES\nallow EACCES\nkill ESRCH\n")
        << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
}

// Without root the tree's init dies with the simulator the same way.
TEST_F(Fence, AsNobodyTheTreeDiesWithTheSimulator) {
    std::string why;
    if (!nobody_available(why)) GTEST_SKIP() << why;
    const killed_run k = kill_from_outside({true, nullptr});
    const run_result &r = k.r;
    if (no_user_namespace(r)) GTEST_SKIP() << r.err;
    ASSERT_TRUE(k.running) << r.out << r.err;
    ASSERT_GT(k.grandchild, 0);
    EXPECT_EQ(k.named, k.simulator) << "the route aimed at another simulator";
    // Until the kernel has torn the namespace down, the grandchild may run
    // unsupervised for a moment: the node's own permissions must refuse it.
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "kill ESRCH");
    // The simulator's own view is not even named in the tree's /proc.
    while (std::getline(lines, line)) EXPECT_THAT(line, testing::AnyOf("open EACCES", "open ENOENT")) << r.out;
    EXPECT_TRUE(gone_within(k.grandchild, 60000)) << "the tree runs on without the simulator";
}

// The program's status comes through that init, as root and as nobody: the
// program's own, and 128+N after signal N, whether the program or the
// simulator was signalled. The log names the program by its pid outside.
TEST_F(Fence, TheProgramsStatusComesThroughTheInit) {
    for (const bool as_nobody : {false, true}) {
        std::string why;
        if (as_nobody && !nobody_available(why)) {
            std::printf("as nobody: skipped, %s\n", why.c_str());
            continue;
        }
        const std::string dir = board().scratch + "/status" + (as_nobody ? "-nobody" : ""), log = dir + "/log";
        const std::string go = dir + "/go";
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        chmod(board().scratch.c_str(), 0755);
        struct status_case {
            const char *then;
            int status;
            bool signal_the_simulator;
        };
        // The shell's /proc/self/stat begins with its pid in the tree; it
        // goes on once the test has found it outside.
        const std::string first =
            "read -r pid rest </proc/self/stat; echo $pid; until [ -e " + go + " ]; do sleep 0.01; done; ";
        const status_case cases[] = {
            {"exit 7", 7, false}, {"kill -TERM $$", 143, false}, {"exec sleep 600", 143, true}};
        for (const status_case &c : cases) {
            unlink(go.c_str());
            fenced = {as_nobody, nullptr};
            const pid_t simulator = start({SIM_BINARY, "--json", "--log=" + log, "--", "/bin/sh", "-c", first + c.then},
                                          become_fenced_user);
            pid_t outside = 0;
            if (until_written(simulator, caught("out"), "\n")) {
                outside = host_pid_in_tree(simulator, std::atoi(read_file(caught("out")).c_str()));
                write_file(go, "");
            }
            if (c.signal_the_simulator && until_written(simulator, caught("out"), "\n")) {
                // Once the shell has become sleep.
                for (int round = 0;
                     round < 60000 && read_file("/proc/" + std::to_string(outside) + "/comm") != "sleep\n"; ++round)
                    usleep(1000);
                kill(simulator, SIGTERM);
            }
            const run_result r = finish(simulator);
            if (no_user_namespace(r)) GTEST_SKIP() << r.err;
            ASSERT_TRUE(WIFEXITED(r.status)) << c.then << ": " << r.err;
            EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.then << ": " << r.err;
            EXPECT_EQ(r.out, "2\n") << "below the init, the program is pid 2";
            json ended;
            std::istringstream lines(read_file(log));
            for (std::string line; std::getline(lines, line);) {
                if (const json e = json::parse(line); e["event"] == "exit") ended = e;
            }
            EXPECT_GT(outside, 0);
            EXPECT_EQ(ended["pid"], outside) << c.then << ": the exit is the program's";
        }
    }
}

// reach_outside, with its /proc at through.
run_result reach_through(const std::string &through, bool as_nobody, void (*before)() = nullptr) {
    setenv("THROUGH", through.c_str(), 1);
    run_result r = run_fenced("reach_outside", {as_nobody, nullptr}, before);
    unsetenv("THROUGH");
    return r;
}

// A pidfd of the process TARGET_PID, inherited as 7.
void inherit_target_handle() {
    if (const char *target = std::getenv("TARGET_PID"); target != nullptr)
        dup2(static_cast<int>(syscall(SYS_pidfd_open, std::atoi(target), 0)), 7);
}

// Outside the tree, a process of the user that the tree drops to (nobody,
// from root) or runs as: ptrace, process_vm_writev, /proc/PID/mem and
// pidfd_open of it each fail, since nothing in the tree's pid namespace or
// its own /proc names it; the tree's /proc lists the init and the program.
TEST_F(Fence, AProcessOutsideTheTreeIsOutOfReach) {
    if (!nobody_can_run_the_tools()) GTEST_SKIP() << "the build tree is out of reach of user nobody";
    const pid_t target = fork();
    if (target == 0) {
        become_nobody();
        execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
        _exit(126);
    }
    ASSERT_GT(target, 0);
    // Exec'd, and so dumpable again, before it is aimed at.
    for (int round = 0; round < 60000 && read_file("/proc/" + std::to_string(target) + "/comm") != "sleep\n"; ++round)
        usleep(1000);
    setenv("TARGET_PID", std::to_string(target).c_str(), 1);
    // Without the simulator the same calls reach it: the fault would show.
    const run_result bare = run({ROUTE_CLIENT, "reach_outside", board().scratch}, become_nobody);
    EXPECT_THAT(bare.out,
                testing::StartsWith("seize ok\nattach EPERM\nprocess_vm_writev EFAULT\nmem ok\npidfd_open ok\n"))
        << bare.err;
    const run_result bare_handle = run({ROUTE_CLIENT, "reach_by_handle", board().scratch}, [] {
        inherit_target_handle();
        become_nobody();
    });
    EXPECT_THAT(bare_handle.out, testing::StartsWith("pidfd_send_signal ok\n")) << bare_handle.err;
    for (const bool as_nobody : {false, true}) {
        const run_result r = run_fenced("reach_outside", {as_nobody, nullptr});
        if (as_nobody && no_user_namespace(r)) {
            std::printf("as nobody: skipped, %s", r.err.c_str());
            continue;
        }
        EXPECT_EQ(r.out, "seize ESRCH\nattach ESRCH\nprocess_vm_writev ESRCH\nmem ENOENT\npidfd_open ESRCH\nproc 1 2\n")
            << (as_nobody ? "as nobody: " : "as root: ") << r.err;
        // The host's /proc by a descriptor the tree inherits: of it, or of a
        // directory above it. As root the start is refused; as nobody the
        // kernel refuses the memory.
        struct through_case {
            const char *opened;
            const char *through;
        };
        for (const through_case &c :
             {through_case{"/proc", "/proc/self/fd/7/"}, through_case{"/", "/proc/self/fd/7/proc/"},
              through_case{"/dev", "/proc/self/fd/7/../proc/"}}) {
            static const char *opened = nullptr;
            opened = c.opened;
            const run_result t =
                reach_through(c.through, as_nobody, [] { dup2(open(opened, O_PATH | O_DIRECTORY | O_CLOEXEC), 7); });
            if (!as_nobody) {
                expect_refused_for_the_directory(t);
                continue;
            }
            EXPECT_EQ(t.out,
                      "seize ESRCH\nattach ESRCH\nprocess_vm_writev ESRCH\nmem EACCES\npidfd_open ESRCH\nproc 1 2\n")
                << c.opened << ": " << t.err;
        }
        // Nor by a working directory in the host's /proc, which the tree's
        // own covers but does not move: as root the start is refused.
        const std::string thread = "/proc/" + std::to_string(target) + "/task/" + std::to_string(target);
        for (const std::string &cwd : {std::string("/proc"), thread}) {
            static const char *where = nullptr;
            where = cwd.c_str();
            // Its mem, or that of the thread beside it.
            const run_result t = reach_through(cwd == "/proc" ? "./" : "../", as_nobody, [] { (void)!chdir(where); });
            if (!as_nobody) {
                expect_refused(t, "working directory is in /proc");
                continue;
            }
            EXPECT_THAT(t.out, testing::HasSubstr("\nmem EACCES\n")) << cwd << ": " << t.err;
        }
        // Nor by a symbolic link opened outside (O_PATH): one relative to the
        // host's /proc, or the magic link to the host's root. The magic link
        // to either goes no further than the link itself.
        const std::string link = board().scratch + "/to-proc";
        unlink(link.c_str());
        ASSERT_EQ(symlink("../../../../../../../../../../proc", link.c_str()), 0);
        for (const through_case &c : {through_case{link.c_str(), "/proc/self/fd/8/"},
                                      through_case{"/proc/self/root", "/proc/self/fd/8/proc/"}}) {
            static const char *opened = nullptr;
            opened = c.opened;
            const run_result t =
                reach_through(c.through, as_nobody, [] { dup2(open(opened, O_PATH | O_NOFOLLOW | O_CLOEXEC), 8); });
            EXPECT_EQ(t.out,
                      "seize ESRCH\nattach ESRCH\nprocess_vm_writev ESRCH\nmem ENOTDIR\npidfd_open ESRCH\nproc 1 2\n")
                << c.opened << ": " << t.err;
        }
        // Nor by a second procfs mounted on the host, which the tree's mount
        // namespace copies: as root the start is refused.
        {
            const std::string second = board().scratch + "/second-proc";
            mkdir(second.c_str(), 0755);
            ASSERT_EQ(mount("proc", second.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);
            const run_result t = reach_through(second + "/", as_nobody);
            umount2(second.c_str(), MNT_DETACH);
            if (!as_nobody) {
                expect_refused(t, "a procfs is mounted at " + second);
            } else {
                EXPECT_THAT(t.out, testing::HasSubstr("\nmem EACCES\n")) << t.err;
            }
        }
        // Nor by a pidfd of it that the tree inherits: the signal needs a pid
        // of it in the tree's namespace, and the descriptor is never taken.
        const run_result handle = run_fenced("reach_by_handle", {as_nobody, nullptr}, inherit_target_handle);
        EXPECT_EQ(handle.out, "pidfd_send_signal EINVAL\npidfd_getfd EPERM\n") << handle.err;
        // Nor can the tree take its /proc away, or go around it, to find the
        // host's below: it has no right to, and in a user namespace of its own
        // the mounts are locked and the pid namespace is not its.
        const run_result uncovered = run_fenced("uncover_proc", {true, nullptr});
        EXPECT_EQ(uncovered.out,
                  "umount EPERM\numount in own namespace EINVAL\nmove EINVAL\nbind of / EINVAL\nsecond procfs EPERM\n")
            << uncovered.err;
        // Nor join the namespaces outside by descriptors it inherits.
        const run_result joined = run_fenced("join_outside", {true, nullptr}, [] {
            for (const auto &[fd, name] : {std::pair{7, "user"}, {8, "mnt"}, {9, "pid"}})
                dup2(open((std::string("/proc/self/ns/") + name).c_str(), O_RDONLY | O_CLOEXEC), fd);
        });
        EXPECT_EQ(joined.out, "as we are: EPERM EPERM EPERM\nin own namespace: EPERM EPERM EPERM\n") << joined.err;
    }
    unsetenv("TARGET_PID");
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
}

// A stat answered while the simulator has no descriptor to spare fails; it
// never reports the cover over the node.
TEST_F(Fence, AStatWhileTheSimulatorIsShortOfDescriptorsFails) {
    const std::string dir = board().scratch + "/squeezed";
    mkdir(dir.c_str(), 0777);
    fenced = {};
    const pid_t simulator =
        start({SIM_BINARY, "--protect=/dev/watchdog0", "--", ROUTE_CLIENT, "status_when_squeezed", dir});
    const bool ready = until_written(simulator, caught("out"), "ready\n");
    const pid_t program = ready ? host_pid_in_tree(simulator, 2) : 0;
    rlimit none{0, 0}, was{};
    const bool squeezed = program > 0 && prlimit(simulator, RLIMIT_NOFILE, &none, &was) == 0;
    if (squeezed) {
        kill(program, SIGUSR1);
        until_written(simulator, caught("out"), "stat ");
        prlimit(simulator, RLIMIT_NOFILE, &was, nullptr);
    } else {
        kill(simulator, SIGKILL);
    }
    const run_result r = finish(simulator);
    ASSERT_TRUE(squeezed) << r.out << r.err;
    EXPECT_EQ(r.out, "ready\nstat ENFILE\n") << r.err;
}

// Without root no kernel deny list exists: a node this user may open itself
// stops the start, and so does one it owns, which it may make writable. If
// either ran, it would reach the node through a directory opened before its
// namespace covered it.
TEST_F(Fence, AsNobodyANodeItMayOpenOrOwnsStopsTheStart) {
    std::string why;
    if (!nobody_available(why)) GTEST_SKIP() << why;
    struct node_case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char *message;
    };
    for (const node_case &c :
         {node_case{0, 65534, 0660, "this user may open the real watchdog at /dev/watchdog0 itself (mode 0660"},
          node_case{65534, 0, 0, "this user owns the real watchdog at /dev/watchdog0 (mode 0000"}}) {
        struct stat before {};
        ASSERT_EQ(stat("/dev/watchdog0", &before), 0);
        ASSERT_EQ(chown("/dev/watchdog0", c.owner, c.group), 0);
        ASSERT_EQ(chmod("/dev/watchdog0", c.mode), 0);
        setenv("RACE_TARGET", "dirfd:watchdog0", 1);
        const run_result r = run_fenced("race_kernel", {true, nullptr}, inherit_dev_directory);
        unsetenv("RACE_TARGET");
        chmod("/dev/watchdog0", before.st_mode & 07777);
        chown("/dev/watchdog0", before.st_uid, before.st_gid);
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

// A /proc partly masked (a container's): a user namespace is refused a
// procfs of its own, so beside a real node nobody's start is refused, and
// with none the tree runs with the host's /proc and is told so.
bool masked_without_nodes = false;  // read by the child before it execs
void mask_proc_as_nobody() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("masked", "/proc/sys", "tmpfs", MS_RDONLY, nullptr) != 0 ||
        (masked_without_nodes && mount("bare-dev", "/dev", "tmpfs", 0, "mode=0755") != 0))
        _exit(125);
    become_nobody();
}

TEST_F(Fence, AsNobodyAMaskedProcStopsTheStartOnlyBesideANode) {
    std::string why;
    if (!nobody_available(why)) GTEST_SKIP() << why;
    chmod(board().scratch.c_str(), 0755);
    const std::vector<std::string> args = {SIM_BINARY, "--", "/bin/sh", "-c",
                                           "read -r pid rest </proc/self/stat; echo $pid"};
    masked_without_nodes = false;
    const run_result beside = run(args, mask_proc_as_nobody);
    if (no_user_namespace(beside)) GTEST_SKIP() << beside.err;
    EXPECT_EQ(WEXITSTATUS(beside.status), 1) << beside.err;
    EXPECT_EQ(beside.out, "") << "the program ran";
    EXPECT_THAT(beside.err,
                HasSubstr("the tree cannot have a /proc of its own (Operation not permitted); refusing to run"));
    masked_without_nodes = true;
    const run_result alone = run(args, mask_proc_as_nobody);
    EXPECT_EQ(WEXITSTATUS(alone.status), 0) << alone.err;
    EXPECT_THAT(alone.err, HasSubstr("the tree sees the host's /proc"));
    EXPECT_NE(alone.out, "2\n") << "the host's /proc names the program by its pid outside";
}

// The init of a pid namespace (a container's first process) runs the tree
// in its policy too: the namespace ends with it, so no watcher is needed.
void as_init_of_a_pid_namespace() {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(125);
    const pid_t init = fork();
    if (init < 0) _exit(125);
    if (init > 0) {
        int status = 0;
        waitpid(init, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0)
        _exit(125);
}

TEST_F(Fence, RunsAsTheInitOfAPidNamespace) {
    const run_result r = run_fenced("plain", {false, nullptr}, as_init_of_a_pid_namespace);
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
}

// As root, a simulator that can install no device policy does not run.
void hide_the_cgroups() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/sys/fs/cgroup", MNT_DETACH) != 0)
        _exit(125);
}

TEST_F(Fence, WithoutAnyDevicePolicyRootDoesNotRun) {
    const run_result r = run_fenced("plain", {false, nullptr}, hide_the_cgroups);
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
    EXPECT_EQ(r.out, "") << "the program ran";
    EXPECT_THAT(r.err,
                HasSubstr("no kernel deny list for the real watchdogs (cgroup2: no cgroup2 hierarchy is mounted; "
                          "cgroup1 devices: no devices controller is mounted)"));
}

}  // namespace
