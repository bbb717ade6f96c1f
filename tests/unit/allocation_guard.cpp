#include "allocation_guard.hpp"

#include <cstddef>

namespace {

// Thread-local so that other threads (a supervisor, gtest itself) never count;
// plain counters, since this runs inside malloc.
thread_local bool guarding = false;
thread_local std::size_t allocations = 0;

void note_allocation() {
    if (guarding) ++allocations;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define REVOZAVOZ_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define REVOZAVOZ_SANITIZED_HEAP 1
#endif
#endif

#ifdef REVOZAVOZ_SANITIZED_HEAP
// A sanitizer owns malloc, and replacing it breaks the sanitizer; it reports
// every allocation (libc's internal ones included) to a hook instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, std::size_t),
                                                         void (*)(const volatile void *));
namespace {
void on_malloc(const volatile void *, std::size_t) { note_allocation(); }
void on_free(const volatile void *) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
}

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
#endif

namespace revozavoz::test {

allocation_guard::allocation_guard() : start_(allocations) { guarding = true; }

allocation_guard::~allocation_guard() { guarding = false; }

std::size_t allocation_guard::count() const { return allocations - start_; }

}  // namespace revozavoz::test
