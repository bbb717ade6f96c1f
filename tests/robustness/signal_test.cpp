// Every operation from a signal handler that interrupted its thread inside
// malloc: the library must neither allocate nor lock there.
#include "every_operation.hpp"
#include "heap_control.hpp"

#include "emulator/session.hpp"
#include "emulator/testing.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace revozavoz::test {
namespace {

namespace emulator = revozavoz::emulator;

constexpr int tag = 11;
// These two are globals because a signal handler receives nothing but the signal number and can
// capture nothing.
every_result handler_result{};
// Set before the signal is raised; volatile sig_atomic_t is the type the language lets a handler
// access.
volatile std::sig_atomic_t pending_handle = 0;

void run_in_handler(int) { run_every_operation(tag, pending_handle, handler_result); }

TEST(SignalInsideMalloc, EveryOperationWorksFromTheHandler) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    struct sigaction action {};
    action.sa_handler = run_in_handler;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    emulator::session session;
    const int32_t pending = register_pending(session);
    ASSERT_GE(pending, 1);
    pending_handle = pending;

    // Both counters are sampled after the setup, so the differences below cover the job alone.
    const std::size_t raised_before = signals_raised_in_allocator();
    const std::size_t inside_before = allocations_inside_handler();
    const auto job = session.run([] {
        raise_in_next_allocation(SIGUSR2);
        // The volatile pointer keeps the compiler from dropping the unused malloc and free pair;
        // without a real allocation the signal would not be raised.
        void *volatile block = std::malloc(64);
        std::free(block);
        return signals_raised_in_allocator();
    });
    EXPECT_EQ(job.value, raised_before + 1) << "the handler ran inside the allocation";
    EXPECT_EQ(allocations_inside_handler(), inside_before) << "an operation allocated inside the handler";
    EXPECT_EQ(job.descriptors_after, job.descriptors_before);
    expect_every_operation_worked(tag, handler_result, records_by_first_command(session));

    // Released after the records were read, so this release is not among those compared.
    EXPECT_EQ(session.run([pending] { return watchdog_release(pending); }).value, WATCHDOG_OK);
    // Puts the earlier disposition back for whatever else runs in this process.
    sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
}  // namespace revozavoz::test
