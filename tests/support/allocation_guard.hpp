// Counts heap allocations made on the calling thread while a guard lives.
// The heap is interposed for the whole test binary (heap_control), so the
// count also sees allocations that libc makes on the library's behalf
// (dprintf's stream buffer, for one).
#pragma once

#include "heap_control.hpp"

#include <cstddef>

namespace revozavoz::test {

class allocation_guard {
public:
    allocation_guard() : start_(allocations_made_here()) {}
    allocation_guard(const allocation_guard &) = delete;
    allocation_guard &operator=(const allocation_guard &) = delete;

    // Allocations on this thread since the guard was made.
    std::size_t count() const { return allocations_made_here() - start_; }

private:
    std::size_t start_;
};

}  // namespace revozavoz::test
