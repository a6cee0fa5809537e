// SPDX-License-Identifier: MIT
// Counts the system layer's heap allocations made by the library. The bench
// executable defines the two allocating functions of the system layer itself;
// the dynamic linker binds the library's calls to them, and they count and
// pass each call on to the real system layer.
#pragma once

#include <cstdint>

namespace bench {

std::int64_t systemAllocations();

// True when the counter sees the library's allocations (checked once by
// making a thread's tracker, which allocates).
bool allocationCounterWorks();

} // namespace bench
