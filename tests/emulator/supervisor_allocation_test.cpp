// The supervisor allocates nothing while it serves: a target may hold
// malloc's lock while it waits for an answer.
#include "allocation_guard.hpp"
#include "emulator_test.hpp"
#include "supervisor.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using revozavoz::test::allocation_guard;

// Lives on the supervisor thread, from before its first answer to after its last.
thread_local std::optional<allocation_guard> supervisor_guard;
// Starts at -1 so that a hook which did not run cannot pass for a count of zero.
std::atomic<long> supervisor_allocations{-1};

// Both calls have to come on the same thread, because the guard is thread_local. The count is read
// before reset() destroys the guard, and goes into an atomic for the test's thread to read.
void count_on_supervisor(bool serving) {
    if (serving) {
        supervisor_guard.emplace();
    } else {
        supervisor_allocations.store(static_cast<long>(supervisor_guard->count()));
        supervisor_guard.reset();
    }
}

class SupervisorAllocation : public EmulatorTest {};

TEST_F(SupervisorAllocation, NoneWhileServingEveryKindOfCall) {
    // Stored before the session is constructed. The session lives in the inner block, so it is
    // destroyed before the hook is cleared and the count is read.
    emulator::supervisor_thread_hook.store(count_on_supervisor);
    {
        emulator::device_setup setup;
        // The faults bring short and failing answers into the workload, besides the ordinary ones.
        setup.faults = {emulator::short_writes(2, 2), emulator::fail_nth(emulator::op::write, 3, EIO),
                        emulator::fail_nth(emulator::op::close, 2, EIO),
                        emulator::fail_nth(emulator::op::open, 3, EACCES)};
        emulator::session session(setup);
        const auto result = session.run([] {
            std::vector<std::thread> workers;
            workers.reserve(4);
            for (int t = 0; t < 4; ++t) {
                workers.emplace_back([] {
                    struct stat status {};
                    stat("/dev/watchdog", &status);
                    lstat("/dev/./watchdog", &status);
                    // The open fault can leave one worker with -1; its later calls then just fail
                    // and the results are ignored. That is why three connections suffice below for
                    // four workers.
                    const int fd = open("/dev/watchdog", O_RDWR | O_CLOEXEC);
                    for (int i = 0; i < 3; ++i) write(fd, "trigger", 7);
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                    char event;
                    read(fd, &event, 1);
                    close(fd);
                    close(open("/dev/null", O_RDONLY | O_CLOEXEC));
                });
            }
            for (auto &worker : workers) worker.join();
        });
        // Each worker makes 12 file calls, 48 for the four, so more than 40 shows that the bulk of
        // them was seen.
        EXPECT_GT(result.calls.size(), 40u) << "the workload reached the supervisor";
        EXPECT_GE(session.connections(), 3u);
    }
    emulator::supervisor_thread_hook.store(nullptr);
    EXPECT_EQ(supervisor_allocations.load(), 0);
}

}  // namespace
