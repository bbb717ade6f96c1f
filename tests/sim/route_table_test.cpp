// The way revozavoz-sim would fail on a board, tried without one: in a private
// mount namespace, /dev is a fresh tmpfs whose /dev/watchdog and
// /dev/watchdog0 are recording devices (pty slaves of a devpts instance of
// our own: every byte written to one arrives at its master). Each route runs
// a program under the simulator; the first reaches the emulated device, the
// second is refused, and no byte ever reaches a recorder.
#include "emulator/session.hpp"
#include "emulator/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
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

// Runs argv with stdout and stderr caught; before_exec runs in the child.
run_result run(const std::vector<std::string> &args, void (*before_exec)() = nullptr) {
    const std::string out = board().scratch + "/out", err = board().scratch + "/err";
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (before_exec != nullptr) before_exec();
        execv(argv[0], argv.data());
        _exit(126);
    }
    run_result result;
    waitpid(child, &result.status, 0);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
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

class EmulatedRoute : public Board, public testing::WithParamInterface<const char *> {};

TEST_P(EmulatedRoute, ReachesTheEmulatedDevice) {
    const run_result r = run_route(GetParam());
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    const std::vector<json> registered = of_kind(r, "register");
    ASSERT_EQ(registered.size(), 1u) << r.err;
    EXPECT_EQ(registered[0]["name"], GetParam());
}

INSTANTIATE_TEST_SUITE_P(Routes, EmulatedRoute,
                         testing::Values("plain", "creat",
#ifdef SYS_open
                                         "legacy_open",
#endif
                                         "cwd", "proc_self_cwd", "dirfd", "dev_fd", "openat2", "link", "link_dot_dot",
                                         "chroot", "nested_bind", "o_path_reopened",
                                         // Beyond the path's text: links longer than any
                                         // fixed buffer, as many as the kernel follows, /proc
                                         // of another pid namespace, O_PATH and /proc/self/fd.
                                         "nested_links", "forty_links", "o_path_new_pid_namespace", "o_path_status",
                                         "second_client"));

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
                    refused_case{"opened_from_outside", "open EACCES\n", "/proc/"},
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
    {"status_without_descriptors", "stat ENFILE\n"},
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
    cases.push_back({"opened_from_outside", "open EACCES\n"});
    for (const blocked_case &c : cases) {
        const run_result r = run_route(c.route, become_nobody);
        if (r.err.find("user namespace") != std::string::npos) GTEST_SKIP() << r.err;
        EXPECT_EQ(r.out, c.out) << c.route << ": " << r.err;
        EXPECT_TRUE(of_kind(r, "open").empty()) << c.route;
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
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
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

}  // namespace
