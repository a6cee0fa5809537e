// SPDX-License-Identifier: MIT
#include "alloc_counter.hpp"

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "orbsys.h"
#include "tracked_work.hpp"

namespace {

// Both interposed functions add to this one process-wide count, which nothing resets, so a reading
// means something only as a difference from an earlier one.
std::atomic<std::int64_t> g_allocations{0};

// RTLD_NEXT starts the search after the executable itself; a plain lookup could find the
// definitions below and make them call themselves forever.
template <class Fn> Fn nextDefinition(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

} // namespace

// Visible from outside the executable, so that they take the place of the
// system layer's own definitions for the library.
#define BENCH_INTERPOSED __attribute__((visibility("default")))

extern "C" {

BENCH_INTERPOSED int32_t osys_memory_alloc_internal(size_t size, void **block) {
    using Fn = int32_t (*)(size_t, void **);
    static const Fn real = nextDefinition<Fn>("osys_memory_alloc_internal");
    // Counted before the call, so a request that fails counts too; relaxed order is enough for a
    // bare total.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return real(size, block);
}

BENCH_INTERPOSED int32_t osys_memory_clone_internal(int64_t size, const void *source, void **destination) {
    using Fn = int32_t (*)(int64_t, const void *, void **);
    static const Fn real = nextDefinition<Fn>("osys_memory_clone_internal");
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return real(size, source, destination);
}

} // extern "C"

namespace bench {

std::int64_t systemAllocations() { return g_allocations.load(std::memory_order_relaxed); }

bool allocationCounterWorks() {
    const std::int64_t before = systemAllocations();
    // A new thread has no tracker yet, while the caller's may already exist and allocate nothing.
    // The join makes its increments visible to the second reading.
    std::thread([] { CallbackScope makesTheTracker; }).join();
    return systemAllocations() > before;
}

} // namespace bench
