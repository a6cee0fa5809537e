// SPDX-License-Identifier: MIT
// Counts the program's allocations through operator new, so that a test can
// show that a path makes none: g_allocations (every thread's) or
// t_allocations (the calling thread's alone, for a path whose other threads
// may allocate meanwhile) before and after it. Include it
// in one source file of a test program only, since it replaces the
// program's operator new and delete. Not inlined: GCC would otherwise see
// free() meet new and warn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<long> g_allocations{0};
inline thread_local long t_allocations = 0;

__attribute__((noinline)) void *operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    ++t_allocations;
    if (void *p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept { std::free(p); }
