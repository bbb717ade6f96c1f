// The guard that every other case relies on must really see allocations,
// including those libc makes internally.
#include "allocation_guard.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace revozavoz::test {
namespace {

TEST(allocation_guard, counts_malloc_calloc_realloc_and_libc_internal_ones) {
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

}  // namespace
}  // namespace revozavoz::test
