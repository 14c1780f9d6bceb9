#pragma once
// Counts every heap allocation of the benchmark program (operator new ends up in malloc
// too). Include in exactly one source file of the program; that file defines
// countAllocation(), which sees each allocation, for counters of its own per thread.
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

// All allocations so far.
inline std::atomic<uint64_t> gAllocations {0};

// Defined by the including program; runs for every allocation, on the allocating thread.
void countAllocation();

extern "C" void* malloc(size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    countAllocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    countAllocation();
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    countAllocation();
    return __libc_realloc(p, n);
}
