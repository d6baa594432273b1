// Counting allocator shared by the benchmarks (see allocCount.h).
#include "allocCount.h"

#include <atomic>
#include <cstddef>

// glibc's own entry points: the replacements below forward to them, because calling malloc from
// inside malloc would recurse without end.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);

namespace {
// Constant-initialized, so allocations made before main are counted too. Relaxed order suffices,
// as only the total matters.
std::atomic<unsigned long> heapAllocs{0};
}

extern "C" void *malloc(size_t size) {
    heapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *realloc(void *ptr, size_t size) {
    heapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(ptr, size);
}
extern "C" void *calloc(size_t n, size_t size) {
    heapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

unsigned long KivBenchHeapAllocs() {
    return heapAllocs.load(std::memory_order_relaxed);
}
