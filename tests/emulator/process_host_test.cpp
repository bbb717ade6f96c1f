// The cross-process host: a real program, its children, and a driver model.
#include "emulator/process_host.hpp"
#include "emulator_test.hpp"
#include "receiving_thread.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using testing::ElementsAre;

namespace {

struct seen_write {
    emulator::connection_id connection;
    pid_t tid;
    pid_t pid;
    std::string bytes;
    std::size_t length;
};

class recording_model : public emulator::device_model {
public:
    emulator::node_status node() override { return {}; }
    int accept_open(const emulator::open_request &) override { return refuse_open; }
    void connected(const emulator::new_connection &connection) override { connections.push_back(connection); }
    emulator::verdict device_write(const emulator::write_request &request) override {
        writes.push_back({request.connection, request.tid, request.pid,
                          std::string(reinterpret_cast<const char *>(request.bytes.data()), request.bytes.size()),
                          request.length});
        return fail_writes != 0 ? emulator::verdict::fail(fail_writes) : emulator::verdict::proceed();
    }
    void open_failed(const emulator::open_request &, int error) override { open_failures.push_back(error); }
    ~recording_model() override {
        for (const auto &connection : connections) close(connection.driver_end);
    }

    std::vector<std::string> records(std::size_t index) const {
        std::vector<std::string> records;
        char buffer[4096];
        ssize_t got;
        while ((got = recv(connections.at(index).driver_end, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            records.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        return records;
    }

    int refuse_open = 0;
    int fail_writes = 0;
    std::vector<emulator::new_connection> connections;
    std::vector<seen_write> writes;
    std::vector<int> open_failures;
};

// The shell line that has the client write texts on the device descriptor
// that "open-then" opened.
std::string client_writes(const std::string &texts) {
    return std::string(DEVICE_CLIENT) + " write $WATCHDOG_FD " + texts;
}

// Serves until the program has exited and no filtered task is left; its
// exit status. served, when given, counts the calls taken off the queue.
int run(const std::vector<std::string> &argv, recording_model &model, std::size_t *served = nullptr) {
    emulator::process_host host(argv, model);
    int status = -1;
    bool reaped = false;
    for (;;) {
        pollfd ready{host.ready(), POLLIN, 0};
        poll(&ready, 1, 20);
        if ((ready.revents & POLLIN) != 0) {
            const std::size_t calls = host.serve(1).calls;
            if (served != nullptr) *served += calls;
        }
        if (const std::optional<int> ended = reaped ? std::nullopt : host.reap(false)) {
            status = *ended;
            reaped = true;
        }
        if (reaped && (ready.revents & POLLIN) == 0) break;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As run, with every call received elsewhere from the first on: on a thread
// of the host's own (threads 0), or served on that many threads of its own
// (on any number of CPUs), which take it again whenever it has come back; after the first call served,
// receiving is asked back once. handed_back: how often it came back.
int run_received_elsewhere(const std::vector<std::string> &argv, recording_model &model, int &handed_back,
                           std::size_t threads) {
    emulator::spawn_options options;
    options.serving_threads = threads;
    options.serve_elsewhere_at_once = true;
    emulator::process_host host(argv, model, options);
    int status = -1;
    bool reaped = false;
    bool hung_up = false;
    bool asked_back = false;
    bool elsewhere = false;
    // Receiving came back when a wait proves an empty queue again.
    const auto note_where = [&] {
        const bool now_elsewhere = !host.wait_proves_empty();
        if (elsewhere && !now_elsewhere) ++handed_back;
        elsewhere = now_elsewhere;
    };
    while (!(reaped && hung_up)) {
        pollfd ready{host.ready(), POLLIN, 0};
        poll(&ready, 1, 20);
        for (;;) {
            const auto batch = host.serve(64);
            note_where();
            hung_up = batch.hung_up;
            if (batch.calls > 0 && elsewhere && !std::exchange(asked_back, true)) {
                hung_up = host.receive_here().hung_up || hung_up;
                note_where();
            }
            if (!batch.more || hung_up) break;
        }
        if (const std::optional<int> ended = reaped ? std::nullopt : host.reap(false)) {
            status = *ended;
            reaped = true;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ProcessHost : public EmulatorTest {};

class ReceivedElsewhere : public EmulatorTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(ReceivedElsewhere, CallsAreAnsweredAsOnOneThread) {
    const std::size_t threads = GetParam();
    if (threads == 0 && !emulator::receiving_thread_may_help())
        GTEST_SKIP() << "fewer than 4 CPUs: the host receives on one thread";
    recording_model in_order;
    int handed_back = 0;
    const int status =
        run_received_elsewhere({DEVICE_CLIENT, "open-then", "/bin/sh", "-c",
                                "i=0; set --; while [ $i -lt 30 ]; do set -- \"$@\" $i; i=$((i+1)); done; "
                                "exec " +
                                    client_writes("\"$@\"")},
                               in_order, handed_back, threads);
    EXPECT_EQ(status, 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(in_order.records(0), expected);
    // And once more when no filtered task was left, unless the program had
    // ended before it was asked; the loop ends only on that hang-up.
    EXPECT_GE(handed_back, 1) << "when asked";

    // What the descriptor calls find out on those threads, the answers use.
    recording_model node;
    EXPECT_EQ(run_received_elsewhere({DEVICE_CLIENT, "node"}, node, handed_back, threads), 0)
        << "the number of the check that failed";
    ASSERT_EQ(node.writes.size(), 1u) << "only the write-only descriptor's write reached the model";
    EXPECT_EQ(node.writes[0].bytes, "trigger");
}

// One thread that receives for the owner, or one or three that serve whole calls.
INSTANTIATE_TEST_SUITE_P(Threads, ReceivedElsewhere, testing::Values(0, 1, 3));

TEST_F(ProcessHost, RunsAShellAgainstTheEmulatedNode) {
    recording_model model;
    // The shell tells the node, and a program of its own writes on it: its
    // redirection would copy the descriptor out of the range (EBADF below).
    const int status = run({DEVICE_CLIENT, "open-then", "/bin/sh", "-c",
                            "test -c /dev/watchdog && test $WATCHDOG_FD -ge 1000 && exec " + client_writes("trigger")},
                           model);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(model.connections.size(), 1u);
    EXPECT_EQ(model.connections[0].id, 1u);
    EXPECT_EQ(model.connections[0].flags & O_ACCMODE, O_RDWR);
    ASSERT_EQ(model.writes.size(), 1u);
    EXPECT_EQ(model.writes[0].bytes, "trigger");
    EXPECT_EQ(model.writes[0].length, 7u);
    EXPECT_EQ(model.writes[0].pid, model.connections[0].pid);
    EXPECT_THAT(model.records(0), ElementsAre("trigger"));
    char byte;
    EXPECT_EQ(recv(model.connections[0].driver_end, &byte, 1, MSG_DONTWAIT), 0)
        << "end of file once the program is gone";

    recording_model redirected;
    EXPECT_NE(run({"/bin/sh", "-c", "exec 3<>/dev/watchdog && printf trigger >&3"}, redirected), 0)
        << "a copy of the device's descriptor outside its range fails with EBADF";
    EXPECT_EQ(redirected.connections.size(), 1u);
    EXPECT_TRUE(redirected.writes.empty());
}

TEST_F(ProcessHost, ServesForkedChildrenAndExecutedPrograms) {
    recording_model model;
    const int status =
        run({DEVICE_CLIENT, "open-then", "/bin/sh", "-c",
             "(" + client_writes("one") + "); " + client_writes("two") + "; exec " + client_writes("three")},
            model);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(model.writes.size(), 3u);
    EXPECT_NE(model.writes[0].pid, model.writes[1].pid) << "the subshell is a process of its own";
    EXPECT_THAT(model.records(0), ElementsAre("one", "two", "three"));
}

TEST_F(ProcessHost, ServesEveryThreadOfAProgram) {
    recording_model model;
    EXPECT_EQ(run({DEVICE_CLIENT, "threads"}, model), 0);
    ASSERT_EQ(model.connections.size(), 1u);
    ASSERT_EQ(model.writes.size(), 40u);
    std::set<pid_t> writers;
    for (const seen_write &write : model.writes) {
        EXPECT_EQ(write.pid, model.connections[0].pid);
        EXPECT_NE(write.tid, write.pid) << "written from the worker threads";
        writers.insert(write.tid);
    }
    EXPECT_EQ(writers.size(), 4u);
    EXPECT_EQ(model.records(0).size(), 40u);
}

TEST_F(ProcessHost, RefusesIoUringSoThatNoWriteBypassesTheModel) {
    recording_model model;
    EXPECT_EQ(run({DEVICE_CLIENT, "io_uring"}, model), 0);
}

TEST_F(ProcessHost, DeviceDescriptorsAnswerAsTheNodeWould) {
    recording_model model;
    EXPECT_EQ(run({DEVICE_CLIENT, "node"}, model), 0) << "the number of the check that failed";
    ASSERT_EQ(model.writes.size(), 1u) << "only the write-only descriptor's write reached the model";
    EXPECT_EQ(model.writes[0].bytes, "trigger");
    EXPECT_TRUE(model.records(0).empty());
    EXPECT_TRUE(model.records(1).empty());
}

// A budget, not a timing: with the device open, a thousand writes, fstats
// and send+recv pairs on other descriptors add no call to those served.
TEST_F(ProcessHost, CallsOnDescriptorsOutsideTheRangeReachTheKernelUnseen) {
    recording_model none, thousand;
    std::size_t served_none = 0, served_thousand = 0;
    EXPECT_EQ(run({DEVICE_CLIENT, "unrelated", "0"}, none, &served_none), 0);
    EXPECT_EQ(run({DEVICE_CLIENT, "unrelated", "1000"}, thousand, &served_thousand), 0);
    EXPECT_GT(served_none, 0u);
    // A few calls of a program's start vary from run to run (those received
    // on the host's own thread are not counted here); any one of the three
    // calls trapped would add a thousand.
    EXPECT_LT(served_thousand, served_none + 50);
    ASSERT_EQ(thousand.writes.size(), 1u) << "the trigger still reaches the model";
    EXPECT_EQ(thousand.writes[0].bytes, "trigger");
}

TEST_F(ProcessHost, AnOpenItCannotServeReachesTheModelWithItsErrno) {
    recording_model model;
    // No descriptor left in the program for the one the open would install.
    EXPECT_NE(run({"/bin/sh", "-c", "ulimit -n 3; exec 3<>/dev/watchdog"}, model), 0);
    EXPECT_TRUE(model.connections.empty());
    EXPECT_THAT(model.open_failures, ElementsAre(EMFILE));
}

TEST_F(ProcessHost, RefusalsReachTheProgram) {
    recording_model refusing_writes;
    refusing_writes.fail_writes = EINVAL;
    EXPECT_NE(run({DEVICE_CLIENT, "open-then", "/bin/sh", "-c", "exec " + client_writes("bogus")}, refusing_writes), 0);
    EXPECT_EQ(refusing_writes.writes.size(), 1u);
    EXPECT_TRUE(refusing_writes.records(0).empty()) << "a refused write delivers nothing";

    recording_model refusing_opens;
    refusing_opens.refuse_open = EBUSY;
    EXPECT_NE(run({"/bin/sh", "-c", "exec 3<>/dev/watchdog"}, refusing_opens), 0);
    EXPECT_TRUE(refusing_opens.connections.empty());
}

TEST_F(ProcessHost, ReportsAProgramThatCannotBeExecuted) {
    recording_model model;
    try {
        emulator::process_host host({"/nonexistent/program"}, model);
        ADD_FAILURE() << "no exec_failure";
    } catch (const emulator::exec_failure &failure) {
        EXPECT_EQ(failure.error, ENOENT);
    }
    int status = 0;
    ASSERT_GT(wait(&status), 0);
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
