// Puts the process's heap into the states the tests need: allocations
// counted per thread and in all, every allocation refused, or a signal raised
// on a thread from inside malloc.
// Without a sanitizer malloc, calloc and realloc are replaced for the whole
// binary; under one (which owns malloc) its allocation hook stands in, so
// refusing is not possible there and counting is all there is.
#pragma once

#include <cstddef>

namespace revozavoz::test {

// Allocations made by every thread since the process started, and by the
// calling thread alone.
std::size_t allocations_made();
std::size_t allocations_made_here();

// True where allocations can be refused (no sanitizer owns malloc).
bool heap_can_refuse();

// While on, every malloc, calloc and realloc of every thread returns null
// with ENOMEM. Each refusal is counted.
void refuse_allocations(bool on);
std::size_t allocations_refused();

// The next allocation on the calling thread raises signal on that thread
// from inside the allocator, before it returns.
void raise_in_next_allocation(int signal);
// How many times the raise happened, and how many allocations were made on
// a thread while its handler ran inside the allocator: an operation that
// allocates there would deadlock on a real malloc lock.
std::size_t signals_raised_in_allocator();
std::size_t allocations_inside_handler();

}  // namespace revozavoz::test
