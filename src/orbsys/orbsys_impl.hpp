// SPDX-License-Identifier: MIT
// Internal face of the system layer: the portable parts, written once
// against the platform primitives of platform.hpp. The exported osys_*
// functions (or a test double) are thin wrappers over them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "orbsys.h"
#include "platform.hpp"

namespace orbsys {

std::int32_t memoryAlloc(std::size_t size, void **block) noexcept;
std::int32_t memoryFree(void **block) noexcept;
std::int32_t memoryClone(std::int64_t size, const void *source, void **destination) noexcept;

// States of a once-guard.
enum : std::int32_t { kOnceIdle = 0, kOnceBusy = 1, kOnceDone = 2 };

// The first allocation of a key, and waiting for a racing one.
std::int32_t threadLocalAllocFirst(std::uint32_t *key, std::int32_t *once) noexcept;

// Called before every lookup, so the allocated key costs one load and a
// compare here, inlined into the exported function.
inline std::int32_t threadLocalAlloc(std::uint32_t *key, std::int32_t *once) noexcept {
    if (std::atomic_ref<std::int32_t>(*once).load(std::memory_order_acquire) == kOnceDone) [[likely]]
        return 0;
    return threadLocalAllocFirst(key, once);
}

// Where the platform chooses to (platform::kCacheSlots), the slot this
// thread read or stored last, with its value. A caller that reads the same
// slot over and over (every tracker block entry does) gets the value with one
// compare and one load, in the exported function itself, and skips the
// platform's lookup. Every store into a slot goes through thread_local.cpp
// and keeps the cache right; the platform's own clearing at thread end comes
// before onThreadEnd, which forgets the slot. Tag 0 means empty, else key + 1.
//
// In the default (dynamic) TLS model, so that a late dlopen works once the
// static thread-local block is full; the build's TLS dialect decides what
// reaching it costs (see CMakeLists.txt). constinit: no initialisation
// wrapper on the way.
struct SlotCache {
    std::uint64_t tag;
    void *value;
    SlotRecord *record;
};
extern constinit thread_local SlotCache t_slotCache;

constexpr std::uint64_t slotTag(std::uint32_t key) noexcept { return std::uint64_t{key} + 1; }

// A read past the cache: from the platform, then cached.
std::int32_t threadLocalGetValueUncached(std::uint32_t key, void **value) noexcept;

inline std::int32_t threadLocalGetValue(std::uint32_t key, void **value) noexcept {
    if constexpr (platform::kCacheSlots) {
        const SlotCache &cache = t_slotCache;
        if (cache.tag == slotTag(key)) [[likely]] {
            *value = cache.value;
            return 0;
        }
    }
    return threadLocalGetValueUncached(key, value);
}

std::int32_t threadLocalSetValuePtr(std::uint32_t key, void *value, osys_destroyFn destroy) noexcept;

// Runs the entries at positions max(stop, 0) and above, if there are any.
std::int32_t cleanupRun(osys_cleanupEntry *first, std::int32_t *count, std::int32_t *status,
                        std::int32_t stop) noexcept;

// Every lookup runs its list, mostly an empty one: that costs a compare here.
// A constructEnter runs a list of one on-failure entry, mostly after success,
// when it does not apply: a few more compares. Anything else is cleanupRun's.
inline std::int32_t cleanupExecute(osys_cleanupEntry *first, std::int32_t *count, std::int32_t *status,
                                   std::int32_t stop) noexcept {
    const std::int32_t entries = *count;
    if (entries <= 0) [[likely]]
        return *status;
    if (entries == 1 && stop <= 0 && first->kind != OSYS_CLEANUP_ALWAYS) {
        const std::int32_t succeeded = *status;
        if (succeeded >= 0) [[likely]] {
            *count = 0;
            return succeeded;
        }
    }
    return cleanupRun(first, count, status, stop);
}

} // namespace orbsys
