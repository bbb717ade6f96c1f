// The guard that every other case relies on must really see allocations,
// including those libc makes internally.
#include "allocation_guard.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace revozavoz::test {
namespace {

TEST(AllocationGuard, CountsMallocCallocReallocAndLibcInternalOnes) {
    allocation_guard guard;
    void *volatile block = std::malloc(16);
    block = std::realloc(block, 32);
    std::free(block);
    void *volatile zeroed = std::calloc(4, 4);
    std::free(zeroed);
    char *volatile copy = strdup("x");
    std::free(copy);
    EXPECT_EQ(guard.count(), 4u);
}

// What a library built on stdio would do for each command.
TEST(AllocationGuard, SeesTheStreamBufferOfAFormattedWrite) {
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    allocation_guard guard;
    EXPECT_GT(dprintf(sink, "timeout %d", 30), 0);
    EXPECT_GE(guard.count(), 1u);
    close(sink);
}

}  // namespace
}  // namespace revozavoz::test
