#include "allocation_guard.hpp"

#include <cstddef>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
}

namespace {

// Thread-local so that other threads (a supervisor, gtest itself) never count;
// plain counters, since this runs inside malloc.
thread_local bool guarding = false;
thread_local std::size_t allocations = 0;

void note_allocation() {
    if (guarding) ++allocations;
}

}  // namespace

extern "C" void *malloc(std::size_t size) {
    note_allocation();
    return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
    note_allocation();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, std::size_t size) {
    note_allocation();
    return __libc_realloc(pointer, size);
}

namespace revozavoz::test {

allocation_guard::allocation_guard() : start_(allocations) { guarding = true; }

allocation_guard::~allocation_guard() { guarding = false; }

std::size_t allocation_guard::count() const { return allocations - start_; }

}  // namespace revozavoz::test
