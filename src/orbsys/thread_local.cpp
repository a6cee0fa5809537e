// SPDX-License-Identifier: MIT
// Thread-local slots with a destroy function per value, over the platform's
// slots, each of which holds a SlotRecord (see platform.hpp).
#include "../common/cold_path.hpp"
#include "orbsys_impl.hpp"

namespace orbsys {

// Defined on every platform, used only where the platform caches slots.
constinit thread_local SlotCache t_slotCache{0, nullptr, nullptr};

namespace {

void noteSlot(std::uint32_t key, SlotRecord *record) noexcept {
    if constexpr (platform::kCacheSlots)
        t_slotCache = SlotCache{slotTag(key), record != nullptr ? record->value : nullptr, record};
}

void forgetSlot(std::uint32_t key) noexcept {
    if constexpr (platform::kCacheSlots) {
        if (t_slotCache.tag == slotTag(key)) t_slotCache = SlotCache{0, nullptr, nullptr};
    }
}

OSTD_OUT_OF_LINE SlotRecord *readSlotFromPlatform(std::uint32_t key) noexcept {
    auto *record = static_cast<SlotRecord *>(platform::slotGet(key));
    noteSlot(key, record);
    return record;
}

inline SlotRecord *readSlot(std::uint32_t key) noexcept {
    if constexpr (platform::kCacheSlots) {
        const SlotCache &cache = t_slotCache;
        if (cache.tag == slotTag(key)) [[likely]]
            return cache.record;
        return readSlotFromPlatform(key);
    }
    return static_cast<SlotRecord *>(platform::slotGet(key));
}

bool writeSlot(std::uint32_t key, SlotRecord *record) noexcept {
    if (!platform::slotSet(key, record)) return false;
    noteSlot(key, record);
    return true;
}

void onThreadEnd(void *opaque) {
    auto *record = static_cast<SlotRecord *>(opaque);
    // The platform has cleared the slot (see platform.hpp).
    forgetSlot(record->key);
    void *held = record->value;
    if (record->destroy(&held) < 0 && held != nullptr) {
        // Keep the value and put the record back: the platform repeats its
        // thread-end pass for slots that were set again during it.
        record->value = held;
        if (writeSlot(record->key, record)) return;
    }
    platform::heapFree(record);
}

} // namespace

std::int32_t threadLocalAllocFirst(std::uint32_t *key, std::int32_t *once) noexcept {
    std::atomic_ref<std::int32_t> guard(*once);
    for (;;) {
        std::int32_t state = guard.load(std::memory_order_acquire);
        if (state == kOnceDone) return 0;
        if (state == kOnceIdle && guard.compare_exchange_weak(state, kOnceBusy, std::memory_order_acquire)) {
            std::uint32_t created = 0;
            if (!platform::slotCreate(&created, onThreadEnd)) {
                guard.store(kOnceIdle, std::memory_order_release); // let a later call try again
                return OSYS_STATUS_THREAD_SLOT;
            }
            *key = created;
            guard.store(kOnceDone, std::memory_order_release);
            return 0;
        }
        platform::yieldThread();
    }
}

std::int32_t threadLocalGetValueUncached(std::uint32_t key, void **value) noexcept {
    const SlotRecord *record = readSlot(key);
    *value = record != nullptr ? record->value : nullptr;
    return 0;
}

std::int32_t threadLocalSetValuePtr(std::uint32_t key, void *value, osys_destroyFn destroy) noexcept {
    auto *record = readSlot(key);
    if (value == nullptr) {
        if (record == nullptr) return 0;
        if (!writeSlot(key, nullptr)) return OSYS_STATUS_THREAD_SLOT;
        platform::heapFree(record);
        return 0;
    }
    if (record != nullptr) {
        record->value = value;
        record->destroy = destroy;
        noteSlot(key, record); // the cache holds the value too
        return 0;
    }
    record = static_cast<SlotRecord *>(platform::heapAlloc(OSYS_MEMORY_ALIGNMENT));
    if (record == nullptr) return OSYS_STATUS_OUT_OF_MEMORY;
    *record = SlotRecord{value, destroy, key};
    if (!writeSlot(key, record)) {
        platform::heapFree(record);
        return OSYS_STATUS_THREAD_SLOT;
    }
    return 0;
}

} // namespace orbsys
