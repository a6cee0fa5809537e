// SPDX-License-Identifier: MIT
// Values the compiler cannot see through. (benchmark::DoNotOptimize on an
// lvalue is avoided: with GCC 12 its "+m,r" constraint let the loop read a
// stack slot that was never written.)
#pragma once

namespace bench {

// The value, read once through a volatile so that it is not a constant.
template <class T> T opaque(T value) {
    volatile T source = value;
    return source;
}

// From here on the object may be read or written from outside, so the
// compiler keeps it in memory across every benchmark::ClobberMemory().
inline void escape(const void *object) { asm volatile("" : : "r"(object) : "memory"); }

} // namespace bench
