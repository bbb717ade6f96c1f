// Runs one library operation and captures what the caller can see of it:
// the result, errno, and how many heap allocations it made.
#pragma once

#include "allocation_guard.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace revozavoz::test {

// No system call sets this, so finding it afterwards means errno was untouched.
inline constexpr int errno_sentinel = 4242;

struct observed_call {
    int32_t result;
    int error;
    std::size_t allocations;
};

template <typename Operation>
observed_call observe(Operation operation) {
    errno = errno_sentinel;
    allocation_guard guard;
    const int32_t result = operation();
    const int error = errno;
    return {result, error, guard.count()};
}

}  // namespace revozavoz::test
