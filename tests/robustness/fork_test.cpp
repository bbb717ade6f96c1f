// Every operation in a child between fork and exec, forked while other
// threads of the parent are inside the library: one blocked in
// watchdog_wait, others triggering.
#include "every_operation.hpp"
#include "heap_control.hpp"

#include "emulator/session.hpp"
#include "emulator/testing.hpp"
#include "revozavoz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace revozavoz::test {
namespace {

namespace emulator = revozavoz::emulator;

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process,
// whereas a handler makes the blocked read return.
void interrupt(int) {}

// What the child sends back before it execs.
struct child_report {
    // Contains a pointer to the message text. The parent can use it because a forked child has the
    // same address layout.
    every_result result;
    std::size_t allocations;
};

// Gathered inside the job and checked after it ends. The defaults describe a child that was not
// created and sent no report.
struct fork_outcome {
    pid_t child = -1;
    int status = -1;
    bool reported = false;
    child_report report{};
    int32_t waiter_result = 0;
    std::vector<int32_t> trigger_results;
};

TEST(ForkWhileThreadsAreInTheLibrary, ChildRunsEveryOperationBeforeExec) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    constexpr int tag = 33;
    constexpr int triggering_threads = 4;
    struct sigaction action {};
    action.sa_handler = interrupt;  // no SA_RESTART: the waiter's read fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    emulator::session session;
    // Done before the job starts its threads, so that it is the session's first connection and its
    // two events are there for the child.
    const int32_t pending = register_pending(session);
    ASSERT_GE(pending, 1);

    // Set by the test below once the session has seen the waiter's read; the job holds back its
    // fork until then.
    std::atomic<bool> waiter_blocked{false};
    auto job = session.start([&waiter_blocked, pending] {
        fork_outcome outcome;
        std::atomic<bool> stop{false};
        // 0 means that the wait has not returned yet; the interrupting loop further down relies on
        // it.
        std::atomic<int32_t> waiter_result{0};
        std::thread waiter([&] {
            const int32_t handle = watchdog_register("waiter");
            waiter_result = watchdog_wait(handle);
            watchdog_release(handle);
        });
        std::vector<std::thread> triggering;
        // Sized before any thread starts, so the vector does not reallocate and each thread writes
        // only its own element.
        outcome.trigger_results.assign(triggering_threads, WATCHDOG_OK);
        for (int t = 0; t < triggering_threads; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            triggering.emplace_back([&, t] {
                const int32_t handle = watchdog_register(("busy-" + std::to_string(t)).c_str());
                while (!stop) {
                    const int32_t r = watchdog_trigger(handle);
                    if (r != WATCHDOG_OK) outcome.trigger_results[t] = r;
                }
                watchdog_release(handle);
            });
        }
        while (!waiter_blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        int report_pipe[2];
        // Close-on-exec lets the child's copies of the pipe vanish with its exec.
        if (pipe2(report_pipe, O_CLOEXEC) != 0) std::abort();
        outcome.child = fork();
        if (outcome.child == 0) {
            child_report report{};
            // The child inherits the parent's count with the rest of its memory, so only the
            // difference across the run belongs to it.
            const std::size_t before = allocations_made();
            run_every_operation(tag, pending, report.result);
            report.allocations = allocations_made() - before;
            // Far smaller than PIPE_BUF, so the report enters the pipe whole and one read can
            // fetch it. The statuses 126 and 127 tell a failed report from a failed exec, and
            // _exit skips the exit handlers and stdio buffers copied from the parent.
            if (write(report_pipe[1], &report, sizeof report) != sizeof report) _exit(126);
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent must drop its own write end first; otherwise its read would wait for good if
        // the child died without reporting.
        close(report_pipe[1]);
        outcome.reported =
            outcome.child > 0 && read(report_pipe[0], &outcome.report, sizeof outcome.report) == sizeof outcome.report;
        close(report_pipe[0]);
        if (outcome.child > 0) waitpid(outcome.child, &outcome.status, 0);

        // Raised only after the child is finished, so the threads were still triggering when the
        // fork happened. Without it the joins would not return.
        stop = true;
        for (auto &thread : triggering) thread.join();
        // The waiter may not have reached its read yet: interrupt until it is done.
        while (waiter_result.load() == 0) {
            // Aimed at the waiter alone. Its handle stays valid until join, even if the thread has
            // already finished.
            pthread_kill(waiter.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiter.join();
        outcome.waiter_result = waiter_result;
        return outcome;
    });
    // Only the waiter reads at this point, since the busy threads do nothing but register and
    // trigger.
    ASSERT_TRUE(session.wait_for_call("read device#")) << "the waiter never blocked in the library";
    waiter_blocked = true;
    const auto done = job.get();
    const fork_outcome &outcome = done.value;

    ASSERT_GT(outcome.child, 0);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "the child did not reach its exec, status " << outcome.status;
    ASSERT_TRUE(outcome.reported);
    EXPECT_EQ(outcome.report.allocations, 0u) << "the child allocated between fork and exec";
    EXPECT_EQ(outcome.waiter_result, WATCHDOG_ERR_MISC) << "the waiter ends by EINTR";
    EXPECT_THAT(outcome.trigger_results, testing::Each(WATCHDOG_OK));
    // The pipe and the threads' registrations must be closed again; pending is open at both counts
    // and does not disturb them.
    EXPECT_EQ(done.descriptors_after, done.descriptors_before);

    const auto records = records_by_first_command(session);
    expect_every_operation_worked(tag, outcome.report.result, records);
    // The child's registration was opened by the child itself.
    for (emulator::connection_id id = 1; id <= session.connections(); ++id) {
        const auto commands = session.driver(id).records();
        // The name run_every_operation builds from tag 33.
        if (!commands.empty() && commands.front() == "register registered-33") {
            EXPECT_EQ(session.driver(id).opener(), outcome.child);
        }
    }
    for (int t = 0; t < triggering_threads; ++t) {
        const auto it = records.find("register busy-" + std::to_string(t));
        ASSERT_NE(it, records.end()) << t;
        // Two commands are the least possible, register and release: a thread may be stopped
        // before its first trigger.
        EXPECT_GE(it->second.size(), 2u);
        EXPECT_EQ(it->second.back(), "release");
    }
    // Released last and through the session, showing that the parent's registration still works
    // after the child used it.
    EXPECT_EQ(session.run([pending] { return watchdog_release(pending); }).value, WATCHDOG_OK);
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace revozavoz::test
