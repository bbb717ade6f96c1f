// revozavoz run under the faults a daemon meets on a board, each under
// revozavoz-sim: whether the watchdog expired, whether the registration was
// released, what the daemon was sent and how the bridge ended. Every row
// asserts what happened, never how long it took; the times in them are
// margins, not measurements.
#include "tool_runner.hpp"
#include "tree_pids.hpp"

#include "emulator/testing.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using cli_test::contains;
using cli_test::read_file;
using strings = std::vector<std::string>;

// A hang is a failure: no row needs half of this, however loaded the machine.
// It stays below CTest's limit, so that the row, not CTest, ends the run and
// its processes.
constexpr int give_up_ms = 50'000;
// Also the unit in which run() counts its wait. It adds 20 for each sleep and ignores the time
// spent in the look itself, so it gives up after 2,501 sleeps, at 50,020, and by the clock
// somewhat later than give_up_ms.
constexpr int look_every_ms = 20;
// Serves as user and group id alike.
constexpr uid_t nobody = 65534;

// A datagram socket bound where a manager above the bridge would be.
class outer_manager {
public:
    // take() stops only when recv fails, so the descriptor must not block: with a blocking one an
    // empty queue would hang the loop in run().
    explicit outer_manager(const fs::path &path) : fd_(cli_test::bound_datagram_socket(path)) {}
    ~outer_manager() {
        if (fd_ >= 0) close(fd_);
    }
    // The descriptor has one owner; a copy would close it a second time.
    outer_manager(const outer_manager &) = delete;
    outer_manager &operator=(const outer_manager &) = delete;
    // Empties the queue, one string for each datagram. An empty datagram gives 0, not an error, so
    // it is kept and the loop goes on. What exceeds 4096 bytes in one datagram is cut off.
    strings take() const {
        strings told;
        std::array<char, 4096> data{};
        for (ssize_t got; (got = recv(fd_, data.data(), data.size(), 0)) >= 0;)
            told.emplace_back(data.data(), static_cast<std::size_t>(got));
        return told;
    }

private:
    int fd_ = -1;
};

// What a row's test does while the bridge runs.
struct run_context {
    // Leads a process group of its own, see run(); bridge() starts its search here.
    pid_t sim = 0;
    fs::path work;  // the daemon's files: published paths, markers
    // 0 until when_marked() has acted, then 1. A row with a second action goes on counting from
    // there, as row 9 does.
    int step = 0;
    // Forked by the test itself and so outside the simulator's process group: killing that group
    // does not reach them, and run() has to kill and reap them one by one.
    std::vector<pid_t> helpers = {};  // flooders, stopped at the end
    bool marked(const std::string &name) const { return fs::exists(work / name); }
    // The simulator's child, or below the init of the tree's pid namespace
    // (pid 1 there) where there is one.
    pid_t bridge() const {
        // NSpid lists a process's pid in each nested namespace, the outermost first. "4312 1" has
        // two numbers and ends in 1: the child is an init, and the bridge is the init's own child.
        // "4312" alone means there is no inner namespace, and the child is the bridge. The search
        // is made anew at each call.
        const pid_t child = revozavoz::test::first_child(sim);
        const std::vector<pid_t> nspid = revozavoz::test::status_numbers(child, "NSpid:");
        return nspid.size() > 1 && nspid.back() == 1 ? revozavoz::test::first_child(child) : child;
    }
    // The bridge and each process below it whose name is the bridge's.
    std::vector<pid_t> named_like_the_bridge() const {
        const pid_t root = bridge();
        const std::string name = read_file("/proc/" + std::to_string(root) + "/comm");
        std::vector<pid_t> found{root};
        // A breadth-first walk over a vector that grows meanwhile. It goes by index because
        // push_back may move the elements, which would invalidate iterators.
        for (std::size_t i = 0; i < found.size(); ++i) {
            std::istringstream children(
                read_file("/proc/" + std::to_string(found[i]) + "/task/" + std::to_string(found[i]) + "/children"));
            for (pid_t child; children >> child;) found.push_back(child);
        }
        // Names are compared only after the walk, so that a process with the bridge's name is
        // found below one with another name too. Both sides come from a comm file, so the trailing
        // newline does no harm.
        std::erase_if(found, [&](pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm") != name; });
        return found;
    }
    // A sender as user nobody: count datagrams of WATCHDOG=1 to the socket
    // the daemon published, as fast as it takes them.
    void flood_as_nobody(unsigned count) {
        // The prelude writes this file before the row's own script begins, so it is there once the
        // script has made a mark.
        const std::string path = read_file(work / "socket");
        const pid_t child = fork();
        // The parent returns at once and leaves the sending to the child. If fork fails there is
        // no helper and no flood. The child must end with _exit on each path below, or it would
        // return into the test and run it a second time.
        if (child != 0) {
            if (child > 0) helpers.push_back(child);
            return;
        }
        // The group goes first: after setuid the process no longer has the right to change it.
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(125);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The file holds the path and the newline that echo added, which must not become part of
        // the address. One byte is left over, and since the address starts zeroed, that byte ends
        // the path.
        path.substr(0, path.find('\n')).copy(address.sun_path, sizeof address.sun_path - 1);
        for (unsigned i = 0; i < count; ++i) {
            // The socket blocks, so a full queue slows the flood down instead of losing datagrams.
            // The length of 10 leaves out the string's terminating NUL. An interrupted call is not
            // repeated but still counts as one of the datagrams.
            if (sendto(fd, "WATCHDOG=1", 10, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 &&
                errno != EINTR)
                _exit(i == 0 ? 124 : 0);  // gone: the run is over
        }
        _exit(0);
    }
};

// The defaults describe a healthy run: status 0, no expiry, the registration released. A row with
// an empty want still asserts these three. An optional without a value, or an empty list, is not
// checked.
struct expected {
    // A simulator that died of a signal counts as 128 plus the signal, as in a shell: SIGKILL (9)
    // gives 137, SIGSEGV (11) gives 139.
    int status = 0;  // revozavoz-sim's: the bridge's own, or 3 after an expiry
    unsigned expiries = 0;
    // Row 7d sets this to {} to leave it unchecked, which is not the same as false.
    std::optional<bool> released = true;  // how the registration of "svc" ended, if it did
    std::optional<unsigned> triggers = {};
    // Counts the first registration too. In row 17 that one and the three after the values that
    // turn the watchdog off make 4.
    std::optional<unsigned> registers = {};
    std::optional<unsigned> releases = {};
    strings said = {};      // on the bridge's standard error
    strings not_said = {};  // never there
    strings marks = {};     // files the daemon made (a signal's trap, a child's)
    std::string out = {};   // the bridge's standard output, when it matters
    // Needs outer_read: without it nothing is collected, so told would fail and not_told would
    // hold whatever was sent.
    strings told = {};      // datagrams the manager above got, in part
    strings not_told = {};
};

// The rows use designated initializers, which must keep the order of these members, so a new
// member belongs where the rows can name it in sequence.
struct row {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores, like "7b".
    const char *number;
    const char *what;
    strings bridge = {};      // options of run before --
    std::string script = {};  // sh -c, with the helpers of prelude below
    // Called at each look, about every 20 ms, until the simulator ends, so it must return quickly
    // and keep what it has done in the context's step.
    std::function<void(run_context &)> during = {};
    strings sim = {};  // options of revozavoz-sim
    // Both outer flags bind the manager's socket and name it in NOTIFY_SOCKET; only outer_read
    // takes datagrams from it. With neither, the bridge starts without NOTIFY_SOCKET.
    bool outer_unread = false;
    bool outer_read = false;
    // Standard error becomes a pipe that is read only after the run.
    bool stderr_unread = false;
    bool as_nobody = false;  // needs a second user
    strings program = {};    // instead of sh -c script
    expected want;
};

// send: our own client, which waits for the bridge with a barrier; beat:
// systemd-notify; py: python3-systemd; raw: bytes as a Python literal, sent
// as they are; mark: a file in the work directory. py and raw wait with a
// barrier too: a sender must still be there when its datagram is read.
#define PYTHON_BARRIER                                                                                        \
    "r, w = os.pipe()\n"                                                                                      \
    "s.sendmsg([b\"BARRIER=1\"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array(\"i\", [w]))], 0, to)\n" \
    "os.close(w)\nselect.select([r], [], [], 30)"
// Must come before PYTHON_BARRIER, which uses its imports and the names s and to. The shell
// functions put both between single quotes, so the Python code may contain double quotes only.
#define PYTHON_SOCKET                         \
    "import array, os, select, socket, sys\n" \
    "s, to = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM), os.environ[\"NOTIFY_SOCKET\"]\n"
// run() puts this in front of the script and sets WORK. A send returns once the receiver has
// closed the barrier's pipe, or after 5 s without that, and the script goes on in both cases. A
// mark made after a send thus normally means that the datagram has been read. The last command
// publishes the socket's path for flood_as_nobody().
const std::string prelude =
    "send() { " SD_NOTIFIER
    " send \"$1\"; }; "
    "beat() { systemd-notify WATCHDOG=1; }; "
    "py() { /usr/bin/python3 -c '" PYTHON_SOCKET
    "from systemd import daemon\ndaemon.notify(sys.argv[1]) or exit(9)\n" PYTHON_BARRIER
    "' \"$1\"; }; "
    "raw() { /usr/bin/python3 -c '" PYTHON_SOCKET "s.sendto(eval(sys.argv[1]), to)\n" PYTHON_BARRIER
    "' \"$1\"; }; "
    "mark() { : > \"$WORK/$1\"; }; "
    "echo \"$NOTIFY_SOCKET\" > \"$WORK/socket\"; ";

// Heartbeats every 0.2 s until stopped, as a healthy daemon's.
const std::string healthy_loop = "while :; do send WATCHDOG=1; sleep 0.2; done";

// Does its action once, at the first look that finds the mark. While the mark is missing it does
// nothing, and the next look tries again.
void when_marked(run_context &c, const char *name, const std::function<void(run_context &)> &then) {
    if (c.step == 0 && c.marked(name)) {
        then(c);
        // Set after the action, which therefore still sees step 0. Without this line each later
        // look would repeat the action, and a flood row would fork new senders every 20 ms.
        c.step = 1;
    }
}

// Signals the bridge alone, not the process group. The mark "term" in a row therefore shows that
// the daemon got a SIGTERM which the test did not send to it.
void term_bridge(run_context &c) { kill(c.bridge(), SIGTERM); }

// A flood fills the socket's queue (net.unix.max_dgram_qlen, 10 by default),
// and a heartbeat must wait for a free place in it among the flood's
// datagrams: on a loaded machine that can take seconds, so the flood rows
// give it a timeout of 30 s. What they show is the bridge's side: it neither
// blocks nor logs each refusal.
const row rows[] = {
    {.number = "1",
     .what = "the outer socket is bound but never read",
     .bridge = {"--timeout", "10"},
     .script = "trap 'mark term; exit 0' TERM; send READY=1; i=0; while :; do "
               "send \"WATCHDOG=1\nSTATUS=serving $i\"; i=$((i+1)); [ $i = 40 ] && mark go; sleep 0.1; done",
     .during = [](run_context &c) { when_marked(c, "go", term_bridge); },
     .outer_unread = true,
     .want = {.said = {"NOTIFY_SOCKET is full"}, .marks = {"term"}}},
    {.number = "2",
     .what = "another user floods the socket while standard error is a pipe no one reads",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; mark go; i=0; while [ $i -lt 25 ]; do beat; i=$((i+1)); sleep 0.2; done",
     .during = [](run_context &c) { when_marked(c, "go", [](run_context &r) { r.flood_as_nobody(3000); }); },
     .stderr_unread = true,
     .as_nobody = true,
     .want = {}},
    {.number = "3",
     .what = "four senders flood while the daemon heartbeats, then exits",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; mark go; i=0; while [ $i -lt 25 ]; do beat; i=$((i+1)); sleep 0.2; done; exit 0",
     .during =
         [](run_context &c) {
             when_marked(c, "go", [](run_context &r) {
                 // 160,000 datagrams in all, against 25 heartbeats spread over at least 5 s.
                 // Senders still at work when the run ends are killed by run().
                 for (int i = 0; i < 4; ++i) r.flood_as_nobody(40'000);
             });
         },
     .as_nobody = true,
     .want = {.said = {"more notification(s) from processes outside"}}},
    {.number = "4",
     .what = "the tree itself floods, and the bridge gets SIGTERM",
     .bridge = {"--timeout", "10"},
     .script = "trap 'mark term; exit 0' TERM; send READY=1; "
               "for i in 1 2 3 4; do /usr/bin/python3 -c 'import os, socket\n"
               "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
               "while True: s.sendto(b\"WATCHDOG=1\", os.environ[\"NOTIFY_SOCKET\"])' & done; "
               "sleep 1; mark go; while :; do sleep 0.1; done",
     .during = [](run_context &c) { when_marked(c, "go", term_bridge); },
     .want = {.marks = {"term"}}},
    {.number = "5",
     .what = "SIGTERM, then 8 s of clean-up without heartbeats",
     .bridge = {"--timeout", "4"},
     .script = "trap 'sleep 8; mark term; exit 0' TERM; send READY=1; i=0; "
               "while :; do beat; i=$((i+1)); [ $i = 3 ] && mark go; sleep 0.2; done",
     .during = [](run_context &c) { when_marked(c, "go", term_bridge); },
     .want = {.marks = {"term"}}},
    {.number = "6",
     .what = "the main process exits 0, a leftover ignores SIGTERM",
     .bridge = {"--timeout", "5", "--stop-timeout", "8"},
     .script = "send READY=1; sh -c 'trap \"\" TERM; : > \"$WORK/left\"; while :; do sleep 0.1; done' & "
               "while [ ! -e \"$WORK/left\" ]; do sleep 0.05; done; send WATCHDOG=1; exit 0",
     .want = {.said = {"process(es) left after the stop timeout"}}},
    {.number = "7",
     .what = "5 s of start-up before READY=1, with --timeout 4",
     .bridge = {"--timeout", "4"},
     .script = "beat; sleep 5; py READY=1; for i in 1 2 3 4 5; do beat; sleep 0.2; done",
     .want = {.triggers = 5}},
    {.number = "7b",
     .what = "EXTEND_TIMEOUT_USEC, then READY=1 after the first --start-timeout ran out",
     .bridge = {"--timeout", "10", "--start-timeout", "5", "--verbose"},
     .script = "send EXTEND_TIMEOUT_USEC=30000000; sleep 6; send READY=1; send WATCHDOG=1",
     .want = {.triggers = 1, .said = {"EXTEND_TIMEOUT_USEC: announced again"}}},
    {.number = "7c",
     .what = "EXTEND_TIMEOUT_USEC shorter than the start-up's limit",
     .bridge = {"--timeout", "10", "--start-timeout", "20", "--verbose"},
     .script = "send EXTEND_TIMEOUT_USEC=1000000; sleep 3; send READY=1; send WATCHDOG=1",
     .want = {.triggers = 1, .said = {"EXTEND_TIMEOUT_USEC=1000000: the start-up's limit stands"}}},
    {.number = "7d",
     .what = "EXTEND_TIMEOUT_USEC=0, and the start-up never completes",
     .bridge = {"--timeout", "10", "--start-timeout", "2", "--verbose"},
     .script = "send EXTEND_TIMEOUT_USEC=0; sleep 6",
     .want =
         {.status = 3, .expiries = 1, .released = {}, .said = {"EXTEND_TIMEOUT_USEC=0: the start-up's limit stands"}}},
    {.number = "8",
     .what = "SIGTERM to every process named like the bridge",
     .bridge = {"--timeout", "10"},
     .script = "send READY=1; mark go; exec " SD_NOTIFIER " count-signals \"$WORK/signals\"",
     .during =
         [](run_context &c) {
             // Waits for "signals", not for "go". The script marks go before its exec, while the
             // shell has no trap and a SIGTERM would kill it. count-signals writes "signals" only
             // after it has installed its handlers, and by a rename, so from then on the signal is
             // counted.
             when_marked(c, "signals", [](run_context &r) {
                 // The list is complete before the first signal goes out, so processes that end
                 // because of it cannot disturb the walk.
                 for (const pid_t pid : r.named_like_the_bridge()) kill(pid, SIGTERM);
             });
         },
     .want = {.marks = {"signals.count"}}},
    {.number = "9",
     .what = "SIGABRT, SIGSEGV and SIGBUS sent to the bridge with kill",
     .bridge = {"--timeout", "10"},
     .script = "trap 'mark term; exit 0' TERM; send READY=1; mark go; " + healthy_loop,
     .during =
         [](run_context &c) {
             // The bridge is still there for the SIGTERM that ends the run.
             if (c.step == 1) {
                 // This test stands before when_marked() on purpose. The look that finds "go" sees
                 // step 0 here, sends the signals below and sets step 1. The next look, at least
                 // 20 ms later, sends SIGTERM and sets step 2, after which neither branch acts
                 // again.
                 term_bridge(c);
                 c.step = 2;
             }
             when_marked(c, "go", [](run_context &r) {
                 for (const int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) kill(r.bridge(), s);
             });
         },
     .want = {.said = {"ignored SIGSEGV from process", "ignored SIGBUS from process"}, .marks = {"term"}}},
    {.number = "10",
     .what = "WATCHDOG=trigger, and the daemon ignores SIGABRT",
     .bridge = {"--timeout", "10", "--stop-timeout", "2"},
     // The child starts first: a shell cannot trap what it inherits ignored.
     .script = "sh -c 'trap \": > $WORK/child; exit 0\" ABRT; : > $WORK/ready; while :; do sleep 0.1; done' & "
               "while [ ! -e \"$WORK/ready\" ]; do sleep 0.05; done; trap '' ABRT; send READY=1; "
               "send WATCHDOG=trigger; "
               "while :; do send WATCHDOG=1; sleep 0.1; done",
     .sim = {"--allow-close"},
     .want = {.status = 128 + SIGKILL,
              .released = false,
              .said = {"WATCHDOG=trigger: the watchdog fails now", "killing every process"},
              .not_said = {"ignored WATCHDOG=1"},
              .marks = {"child"}}},
    {.number = "11",
     .what = "the daemon ignores the SIGTERM passed on",
     .bridge = {"--timeout", "30", "--stop-timeout", "2"},
     .script = "trap 'mark term' TERM; send READY=1; mark go; while :; do sleep 0.1; done",
     .during = [](run_context &c) { when_marked(c, "go", term_bridge); },
     .want = {.status = 128 + SIGKILL, .said = {"killing every process"}, .marks = {"term"}}},
    {.number = "12",
     .what = "a wrapper names the daemon with MAINPID, and the daemon dies of SIGSEGV",
     .bridge = {"--timeout", "10"},
     .script = "sh -c 'for i in 1 2 3 4 5 6 7 8 9 10; do systemd-notify WATCHDOG=1; sleep 0.2; done; "
               "kill -SEGV $$' & d=$!; send \"MAINPID=$d\"; send READY=1; wait $d; sleep 1; exit 0",
     .sim = {"--allow-close"},
     .want = {.status = 128 + SIGSEGV, .released = false, .said = {"was killed by SIGSEGV"}}},
    {.number = "13",
     .what = "the main process exits 1",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; send WATCHDOG=1; exit 1",
     .sim = {"--allow-close"},
     .want = {.status = 1, .released = false, .said = {"exited with status 1"}}},
    {.number = "14",
     .what = "WATCHDOG=1 with one trailing NUL",
     .bridge = {"--timeout", "30"},
     .script = "raw 'b\"READY=1\\0\"'; raw 'b\"WATCHDOG=1\\0\"'; raw 'b\"WATCHDOG=1\\0\"'; send WATCHDOG=1",
     .want = {.triggers = 3}},
    {.number = "15",
     .what = "EXTEND_TIMEOUT_USEC during the stop",
     .bridge = {"--timeout", "30", "--stop-timeout", "4"},
     .script = "trap 'send EXTEND_TIMEOUT_USEC=30000000; sleep 8; mark term; exit 0' TERM; send READY=1; "
               "mark go; while :; do sleep 0.1; done",
     .during = [](run_context &c) { when_marked(c, "go", term_bridge); },
     .outer_read = true,
     .want = {.marks = {"term"}, .told = {"EXTEND_TIMEOUT_USEC=30000000"}}},
    {.number = "16",
     .what = "a NUL inside a datagram",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; raw 'b\"STATUS=a\\0b\\nWATCHDOG=1\"'; send STATUS=done",
     .outer_read = true,
     .want = {.triggers = 0,
              .said = {"ignored a notification with a NUL byte inside: STATUS=a\\x00b\\x0aWATCHDOG=1"},
              .told = {"READY=1", "STATUS=done"},
              .not_told = {"STATUS=a"}}},
    {.number = "17",
     .what = "WATCHDOG_USEC of infinity, 2^63 and 2^63-1",
     .bridge = {"--timeout", "10"},
     .script = "send READY=1; for v in 18446744073709551615 9223372036854775808 9223372036854775807; do "
               "send WATCHDOG_USEC=$v; send WATCHDOG_USEC=10000000; send WATCHDOG=1; done",
     // Off is a release; each value is followed by a registration again.
     .want = {.triggers = 3,
              .registers = 4,
              .releases = 4,
              .said = {"WATCHDOG_USEC infinity: watchdog off",
                       "WATCHDOG_USEC at or above the driver's largest timeout: watchdog off"}}},
    {.number = "18",
     .what = "one key many times in one datagram",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; w=''; i=0; while [ $i -lt 372 ]; do w=\"${w}WATCHDOG=1\n\"; i=$((i+1)); done; "
               "send \"$w\"; p=''; i=0; while [ $i -lt 100 ]; do "
               "p=\"${p}WATCHDOG_USEC=0\nWATCHDOG_USEC=1000000\n\"; i=$((i+1)); done; send \"$p\"",
     .want = {.triggers = 1, .registers = 1}},
    {.number = "19",
     .what = "heartbeats after WATCHDOG_USEC=0 and after STOPPING=1",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; send WATCHDOG_USEC=0; beat; beat; send WATCHDOG_USEC=2000000; send STOPPING=1; beat; "
               "beat",
     .want = {.triggers = 0, .registers = 2, .not_said = {"WATCHDOG=1"}}},
    {.number = "20",
     .what = "malformed values and a bare CR",
     .bridge = {"--timeout", "30"},
     .script = "send READY=1; raw 'b\"WATCHDOG_USEC=\\x1b[2J\"'; raw 'b\"MAINPID=\\x1b]0;x\\x07\"'; "
               "raw 'b\"WATCHDOG_USEC=1\\r2\"'; send WATCHDOG=1",
     .want = {.triggers = 1,
              .said = {"ignored WATCHDOG_USEC=\\x1b[2J: not a number", "ignored MAINPID=\\x1b]0;x\\x07: not a"},
              .not_said = {"\x1b", "\x07", "\r"}}},
    {.number = "21",
     .what = "option parsing stops at the program",
     .bridge = {"--type=simple"},
     .program = {"echo", "--verbose", "hi"},
     .want = {.triggers = 0, .not_said = {"not expected"}, .out = "--verbose hi\n"}},
};

// The initial status of -1 is one no row expects, so a run() that returns early, for want of a
// pipe, fails the test.
struct outcome {
    int status = -1;
    std::string err, out;
    // One for each non-empty line of the log. A line that is not JSON stays in as a discarded
    // value, so users must ask is_object() before they look inside.
    std::vector<nlohmann::json> events;
    strings told;
    bool gave_up = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of row.
// Without it a failure would print the bytes of the struct.
void PrintTo(const row &r, std::ostream *os) { *os << "row " << r.number << ": " << r.what; }

// Gives each row a directory of its own: tmp for the bridge's temporary files, work for the
// daemon's, and beside them the log and the captured output.
class Rows : public ::testing::TestWithParam<row> {
protected:
    void SetUp() override {
        REVOZAVOZ_REQUIRE_EMULATOR();
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose into
        // it.
        char pattern[] = "/tmp/revozavoz-rows-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        // mkdtemp makes the directory with mode 0700, and user nobody could not pass through it to
        // the socket the flood rows send to.
        chmod(pattern, 0755);
        for (const char *dir : {"tmp", "work"}) {
            fs::create_directory(scratch_ / dir);
            // Set explicitly, since the umask would take bits from the mode at creation. As with
            // /tmp, any user may create files here, but the sticky bit keeps users from removing
            // each other's.
            chmod((scratch_ / dir).c_str(), 01777);
        }
    }
    void TearDown() override {
        // TearDown also runs when SetUp skipped or failed, and then there is no directory to look
        // at or remove.
        if (scratch_.empty()) return;
        // An EXPECT, so that the directory is removed after a failure too.
        EXPECT_TRUE(fs::is_empty(scratch_ / "tmp")) << "the bridge left its socket directory behind";
        fs::remove_all(scratch_);
    }

    // Starts the simulator with the bridge and the daemon below it, looks in on them until the
    // simulator ends or the limit is reached, and then collects what they left. It asserts nothing
    // itself; the test compares the outcome with the row.
    outcome run(const row &r) {
        outcome result;
        const fs::path log = scratch_ / "log", out = scratch_ / "out", err = scratch_ / "err";
        // Bound before the fork, so that the socket exists when the bridge starts, and kept open
        // until run() returns, even where no one reads it.
        std::optional<outer_manager> outer;
        if (r.outer_read || r.outer_unread) outer.emplace(scratch_ / "manager");
        // For row 7 this becomes: simulator, --json --log FILE, --, tool, run --name svc --timeout
        // 4, --, sh -c, prelude and script. The first -- ends the simulator's options, the second
        // the bridge's.
        strings argv{REVOZAVOZ_SIM, "--json", "--log", log.string()};
        argv.insert(argv.end(), r.sim.begin(), r.sim.end());
        argv.insert(argv.end(), {"--", REVOZAVOZ_TOOL, "run", "--name", "svc"});
        argv.insert(argv.end(), r.bridge.begin(), r.bridge.end());
        if (r.program.empty()) {
            argv.insert(argv.end(), {"--", "sh", "-c", prelude + r.script});
        } else {
            // No -- in front here: row 21 is about the bridge finding the end of its options by
            // itself, at "echo".
            argv.insert(argv.end(), r.program.begin(), r.program.end());
        }
        std::array<int, 2> unread{-1, -1};
        // Both ends close on exec, so the simulator keeps only the copy that dup2 makes as its
        // standard error, for which the flag is cleared.
        if (r.stderr_unread && pipe2(unread.data(), O_CLOEXEC) != 0) return result;
        const pid_t sim = fork();
        if (sim == 0) {
            // A group of its own lets run() kill the simulator and what it started in one call
            // without hitting the test.
            setpgid(0, 0);
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = r.stderr_unread ? unread[1] : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            // NOLINTBEGIN(concurrency-mt-unsafe): one thread in the child
            setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
            setenv("WORK", (scratch_ / "work").c_str(), 1);
            // Otherwise the bridge would inherit the test's own NOTIFY_SOCKET, if it has one, and
            // report to a manager that has no part in the row.
            if (outer)
                setenv("NOTIFY_SOCKET", (scratch_ / "manager").c_str(), 1);
            else
                unsetenv("NOTIFY_SOCKET");
            // NOLINTEND(concurrency-mt-unsafe)
            std::vector<char *> args;
            // The pointers refer to the strings in argv, which must not change before execv.
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit, so that the child does not flush the test's buffered output or run its exit
            // handlers. The status 127 then fails the row.
            _exit(127);
        }
        // The read end stays open: writers then meet a full pipe, which is the fault wanted, and
        // not EPIPE.
        if (r.stderr_unread) close(unread[1]);
        // Made once, outside the loop, so that step and helpers last from look to look.
        run_context context{.sim = sim, .work = scratch_ / "work"};
        int wait_status = 0;
        for (int waited = 0;; waited += look_every_ms) {
            // First in each turn: once the simulator is reaped its pid may be used again, so the
            // row's action must not run after that.
            if (waitpid(sim, &wait_status, WNOHANG) == sim) break;
            if (waited > give_up_ms) {
                result.gave_up = true;
                // The negative pid means the whole group. The waitpid after it may block, as
                // SIGKILL cannot be ignored.
                kill(-sim, SIGKILL);
                waitpid(sim, &wait_status, 0);
                break;
            }
            // Calling an empty std::function would throw.
            if (r.during) r.during(context);
            // Emptied at each look, or the queue could fill up and the row would become one about
            // a full manager socket, like row 1.
            if (r.outer_read) {
                const strings told = outer->take();
                result.told.insert(result.told.end(), told.begin(), told.end());
            }
            // No descriptors, so this is just a sleep.
            poll(nullptr, 0, look_every_ms);
        }
        for (const pid_t helper : context.helpers) {
            // A sender that has already finished is still a zombie, so its pid cannot belong to
            // another process yet. The waitpid then clears it away.
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
        result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        if (r.stderr_unread) {
            // What the bridge managed to write, read only now.
            fcntl(unread[0], F_SETFL, O_NONBLOCK);
            // Ends at the end of the file or, if some process still holds the write end, at the
            // first read that would block. A leftover process therefore cannot hang the test here.
            std::array<char, 4096> data{};
            for (ssize_t got; (got = read(unread[0], data.data(), data.size())) > 0;)
                result.err.append(data.data(), static_cast<std::size_t>(got));
            close(unread[0]);
        } else {
            result.err = read_file(err);
        }
        if (r.outer_read) {
            // Picks up what arrived between the last look and the simulator's end, such as row
            // 16's STATUS=done just before the exit.
            const strings told = outer->take();
            result.told.insert(result.told.end(), told.begin(), told.end());
        }
        result.out = read_file(out);
        std::istringstream lines(read_file(log));
        // Parsed without exceptions: a last line cut short by SIGKILL must not hide the rest of
        // the outcome.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) result.events.push_back(nlohmann::json::parse(line, nullptr, false));
        return result;
    }

    // Empty until SetUp has made the directory, which is how TearDown knows whether there is one.
    fs::path scratch_;
};

// Counts only events of the registration "svc", the name run() gives the bridge. The is_object()
// test comes first because value() throws on anything else.
unsigned count_events(const outcome &o, const std::string &kind) {
    return static_cast<unsigned>(std::count_if(o.events.begin(), o.events.end(), [&](const nlohmann::json &e) {
        return e.is_object() && e.value("event", "") == kind && e.value("name", "") == "svc";
    }));
}

TEST_P(Rows, AHealthyDaemonNeverExpiresAndAFailureIsOne) {
    const row &r = GetParam();
    // Only root may change to another user; without that the helpers would exit before sending
    // anything.
    if (r.as_nobody && geteuid() != 0) GTEST_SKIP() << "needs root to send as user nobody";
    // Asked of every row, including those that never call beat.
    if (access("/usr/bin/systemd-notify", X_OK) != 0) GTEST_SKIP() << "needs systemd-notify";
    const outcome o = run(r);
    std::string log;
    for (const auto &e : o.events) log += e.dump() + "\n";
    const std::string where = std::string("row ") + r.number + " (" + r.what + "):\n" + log + o.err;
    // Fatal, because after a forced kill the checks below would only report its consequences.
    ASSERT_FALSE(o.gave_up) << where;
    EXPECT_EQ(o.status, r.want.status) << where;
    EXPECT_EQ(count_events(o, "expired"), r.want.expiries) << where;
    if (r.want.released) {
        // The registration's last close says whether it was released.
        const auto close = std::find_if(o.events.rbegin(), o.events.rend(), [](const nlohmann::json &e) {
            return e.is_object() && e.value("event", "") == "close" && e.value("name", "") == "svc";
        });
        // Fatal too: without a close event there is nothing to dereference below.
        ASSERT_NE(close, o.events.rend()) << where;
        // The fallback is the opposite of what is wanted, so an event without the field fails
        // whichever way the row expects it.
        EXPECT_EQ(close->value("released", !*r.want.released), *r.want.released) << where;
    }
    // Asks whether the row gives a number, not whether it is above zero: row 16's 0 is checked,
    // and demands that no trigger happened.
    if (r.want.triggers) {
        EXPECT_EQ(count_events(o, "trigger"), *r.want.triggers) << where;
    }
    if (r.want.registers) {
        EXPECT_EQ(count_events(o, "register"), *r.want.registers) << where;
    }
    if (r.want.releases) {
        EXPECT_EQ(count_events(o, "release"), *r.want.releases) << where;
    }
    for (const auto &line : r.want.said) EXPECT_TRUE(contains(o.err, line)) << line << "\n" << where;
    // Row 20 looks for the raw ESC, BEL and CR bytes here, while its said holds their escaped
    // form.
    for (const auto &line : r.want.not_said) EXPECT_FALSE(contains(o.err, line)) << line << "\n" << where;
    for (const auto &mark : r.want.marks)
        EXPECT_TRUE(fs::exists(scratch_ / "work" / mark)) << "no mark " << mark << "\n" << where;
    // Empty means unchecked, so a row cannot demand that there was no output.
    if (!r.want.out.empty()) {
        EXPECT_EQ(o.out, r.want.out) << where;
    }
    // Joined with a separator that no row's text contains, so a match lies within one datagram and
    // cannot span two.
    std::string told;
    for (const auto &t : o.told) told += t + "|";
    for (const auto &part : r.want.told) EXPECT_TRUE(contains(told, part)) << part << " not told: " << told;
    for (const auto &part : r.want.not_told) EXPECT_FALSE(contains(told, part)) << part << " told: " << told;
    // A flood or a slow reader is told of at a bounded rate, not line by line.
    EXPECT_LT(std::count(o.err.begin(), o.err.end(), '\n'), 40) << where;
}

INSTANTIATE_TEST_SUITE_P(FaultsOnABoard, Rows, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &info) {
                             // Row 7b, for example, gets the suffix "row7b", by which a filter can
                             // run it alone.
                             return std::string("row") + info.param.number;
                         });

}  // namespace
