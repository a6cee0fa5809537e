// SPDX-License-Identifier: MIT
// A recording, fault-injecting stand-in for the system layer. Tests that
// link the library's objects against it can make the Nth call of a function
// fail with a chosen status, count calls, and read how many heap blocks are
// live. The real primitives do the work underneath.
#pragma once

#include <cstdint>

namespace osys_double {

enum class Fn : int {
    any = 0, // matches every function but the cleanup runner, which cannot fail
    alloc,
    free,
    clone,
    threadLocalAlloc,
    getValue,
    setValue,
    cleanup,
    count_
};

const char *name(Fn fn);

// Forgets faults and call counts; live blocks are kept.
void reset();

// The nth call (1-based, counted from now) of fn fails with status, once.
void failNth(Fn fn, std::int64_t n, std::int32_t status);

// Until reset(), every call of fn that succeeds does its work and then
// returns `status` (zero or positive) instead of its own; for the cleanup
// runner, `status` is what it leaves in the caller's status when that is
// not negative. One function at a time, beside any armed fault.
void succeedWith(Fn fn, std::int32_t status);

// True once an armed fault has been injected.
bool faultHit();

std::int64_t calls(Fn fn);

// Blocks allocated through the double and not yet released.
std::int64_t liveBlocks();

} // namespace osys_double
