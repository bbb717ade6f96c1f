/*
 * Counts every allocation and can disturb it on demand. Each replaced allocator function, or the
 * sanitizer hook, first passes through allocation_allowed, which updates the counters, delivers a
 * pending signal and then decides whether to refuse. The process-wide switch and totals are
 * atomics, while the pending signal and the per-thread count are thread-local, so arming a signal
 * affects only the thread that asked.
 */
#include "heap_control.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REVOZAVOZ_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REVOZAVOZ_SANITIZED_HEAP 1
#endif
#endif

namespace {

// Plain atomics and thread-locals only: this runs inside malloc.
std::atomic<bool> refusing{false};
std::atomic<std::size_t> made{0};
std::atomic<std::size_t> refused{0};
std::atomic<std::size_t> raised{0};
std::atomic<std::size_t> inside_handler{0};
thread_local std::size_t made_here = 0;
thread_local int signal_to_raise = 0;
thread_local bool in_raised_handler = false;

// Called on entry to every allocation. False: refuse it.
bool allocation_allowed() {
    // Counted before the refusal check, so a refused allocation is in made and made_here as well
    // as in refused.
    made.fetch_add(1);
    ++made_here;
    if (in_raised_handler) inside_handler.fetch_add(1);
    if (signal_to_raise != 0) {
        // The request is cleared before the raise; otherwise an allocation in the handler would
        // come back here and raise again without end.
        const int signal = signal_to_raise;
        signal_to_raise = 0;
        in_raised_handler = true;
        raised.fetch_add(1);
        // Delivered before pthread_kill returns, so the handler runs here.
        pthread_kill(pthread_self(), signal);
        in_raised_handler = false;
    }
    if (!refusing.load()) return true;
    refused.fetch_add(1);
    return false;
}

}  // namespace

#ifdef REVOZAVOZ_SANITIZED_HEAP
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, std::size_t),
                                                         void (*)(const volatile void *));
namespace {
// The answer is dropped because a hook can only observe: the sanitizer has the block already.
void on_malloc(const volatile void *, std::size_t) { allocation_allowed(); }
void on_free(const volatile void *) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);

void *malloc(std::size_t size) {
    if (!allocation_allowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    if (!allocation_allowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) {
    // A refusal returns before __libc_realloc is reached, so the old block stays valid and still
    // belongs to the caller.
    if (!allocation_allowed()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(pointer, size);
}
}
#endif

namespace revozavoz::test {

bool heap_can_refuse() {
#ifdef REVOZAVOZ_SANITIZED_HEAP
    return false;
#else
    return true;
#endif
}

std::size_t allocations_made() { return made.load(); }
std::size_t allocations_made_here() { return made_here; }
// Under a sanitizer the switch stays off, so refused cannot grow there.
void refuse_allocations(bool on) { refusing.store(on && heap_can_refuse()); }
std::size_t allocations_refused() { return refused.load(); }
void raise_in_next_allocation(int signal) { signal_to_raise = signal; }
std::size_t signals_raised_in_allocator() { return raised.load(); }
std::size_t allocations_inside_handler() { return inside_handler.load(); }

}  // namespace revozavoz::test
