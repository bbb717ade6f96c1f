// Every operation while every allocation of the process fails: the library
// needs no heap, so it must not notice.
#include "every_operation.hpp"
#include "heap_control.hpp"

#include "emulator/session.hpp"
#include "emulator/testing.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

namespace revozavoz::test {
namespace {

namespace emulator = revozavoz::emulator;

TEST(LowMemory, EveryOperationWorksWhileEveryAllocationFails) {
    REVOZAVOZ_REQUIRE_EMULATOR();
    constexpr int tag = 22;
    emulator::device_setup setup;
    // The collector would allocate for each record while the heap refuses;
    // records are read afterwards instead.
    setup.collect_records = false;
    emulator::session session(setup);
    const int32_t pending = register_pending(session);
    ASSERT_GE(pending, 1);

    every_result result{};
    struct counts {
        std::size_t here, anywhere;
    };
    const auto job = session.run([&result, pending] {
        const std::size_t here = allocations_made_here();
        const std::size_t anywhere = allocations_made();
        refuse_allocations(true);
        run_every_operation(tag, pending, result);
        refuse_allocations(false);
        return counts{allocations_made_here() - here, allocations_made() - anywhere};
    });
    EXPECT_EQ(job.value.here, 0u) << "the operations allocated";
    // Every thread's allocations were refused too. Under a sanitizer the heap
    // cannot refuse, and its runtime allocates when a thread of the emulator
    // first runs, which may fall into this window: there only the calling
    // thread is held to it.
    if (heap_can_refuse()) {
        EXPECT_EQ(job.value.anywhere, 0u) << "allocations while the heap refused them";
    }
    EXPECT_EQ(job.descriptors_after, job.descriptors_before);
    expect_every_operation_worked(tag, result, records_by_first_command(session));
    EXPECT_EQ(session.run([pending] { return watchdog_release(pending); }).value, WATCHDOG_OK);
}

}  // namespace
}  // namespace revozavoz::test
