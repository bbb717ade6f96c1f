// Counts heap allocations made on the calling thread while a guard lives.
// malloc, calloc and realloc are interposed for the whole test binary, so the
// count also sees allocations that libc makes on the library's behalf
// (dprintf's stream buffer, for one).
#pragma once

#include <cstddef>

namespace revozavoz::test {

class allocation_guard {
public:
    allocation_guard();
    ~allocation_guard();
    allocation_guard(const allocation_guard &) = delete;
    allocation_guard &operator=(const allocation_guard &) = delete;

    // Allocations on this thread since the guard was made.
    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace revozavoz::test
