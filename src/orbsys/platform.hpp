// SPDX-License-Identifier: MIT
// The seam between the system layer's portable files and the platform. Each
// platform gives the primitives below in its platform.cpp (posix/, win32/)
// and its compile-time choices in its choices.hpp; nothing else in the layer
// calls the operating system, and the platform files call nothing of the
// portable layer but the thread-end function it hands them.
//
// Every primitive keeps these rules: it never throws, never logs and takes no
// lock of its own on the calls a lookup makes (slotGet); a failure is a
// false or null result, never a status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orbsys.h"

#if defined(_WIN32)
#    include "win32/choices.hpp"
#else
#    include "posix/choices.hpp"
#endif

namespace orbsys {

// What every non-null slot value is: the portable layer stores records, never
// bare values, because the platform's thread-end hook knows one function per
// key, not the destroy function each value was stored with. A platform whose
// hook is given the value alone finds the slot through `key`.
struct SlotRecord {
    void *value;
    osys_destroyFn destroy;
    std::uint32_t key;
};

namespace platform {

// ---- Heap ---------------------------------------------------------------

// A block of `size` bytes aligned to OSYS_MEMORY_ALIGNMENT, or null when the
// heap has none. Pre: `size` is a non-zero multiple of the alignment.
void *heapAlloc(std::size_t size) noexcept;

// Releases a block of heapAlloc. Pre: `block` is such a block or null.
void heapFree(void *block) noexcept;

// ---- Thread-local slots -------------------------------------------------

// Makes a key, whose slot is null on every thread until set, and returns
// true; false when the platform has no key left, with *key unchanged.
//
// At thread end, for each key whose slot holds a SlotRecord, the platform
// clears the slot and then calls onThreadEnd(record) on the ending thread.
// That call may store a record in the slot again (slotSet): the platform
// then makes another pass, four passes in all at least (POSIX's
// PTHREAD_DESTRUCTOR_ITERATIONS; on Windows the platform file repeats them);
// a record stored during the last pass is left in the slot, unreleased.
// Clearing the slot before the call is the only change of a slot the
// platform makes itself. onThreadEnd is the same function for every key.
bool slotCreate(std::uint32_t *key, void (*onThreadEnd)(void *record)) noexcept;

// The calling thread's value of the slot. Pre: `key` was made by slotCreate.
void *slotGet(std::uint32_t key) noexcept;

// Stores `value` (a SlotRecord, or null to clear) in the calling thread's
// slot and returns true; false leaves the slot as it was (no memory for the
// platform's own table, a key no longer made). Pre: a non-null value is a
// SlotRecord whose destroy function stays loaded until the thread ends.
bool slotSet(std::uint32_t key, void *value) noexcept;

// ---- Threads --------------------------------------------------------------

// Lets another thread run: the wait of a thread that finds a key being made.
void yieldThread() noexcept;

} // namespace platform
} // namespace orbsys
