// Thread-local slots with a destroy function per value. The platform slot
// holds a small record {value, destroy}, because the platform's own thread-end
// hook knows only the key's single destructor, not the function each value
// was stored with.
#include <atomic>

#include "orbsys_impl.hpp"

namespace orbsys {
namespace {

struct SlotRecord {
    void *value;
    osys_destroyFn destroy;
    std::uint32_t key;
};

enum : std::int32_t { kOnceIdle = 0, kOnceBusy = 1, kOnceDone = 2 };

void onThreadEnd(void *opaque) {
    auto *record = static_cast<SlotRecord *>(opaque);
    void *held = record->value;
    if (record->destroy(&held) < 0 && held != nullptr) {
        // Keep the value and put the record back: the platform repeats its
        // thread-end pass for slots that were set again during it.
        record->value = held;
        if (platform::slotSet(record->key, record)) return;
    }
    platform::heapFree(record);
}

} // namespace

std::int32_t threadLocalAlloc(std::uint32_t *key, std::int32_t *once) noexcept {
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

std::int32_t threadLocalGetValue(std::uint32_t key, void **value) noexcept {
    auto *record = static_cast<SlotRecord *>(platform::slotGet(key));
    *value = record != nullptr ? record->value : nullptr;
    return 0;
}

std::int32_t threadLocalSetValuePtr(std::uint32_t key, void *value, osys_destroyFn destroy) noexcept {
    auto *record = static_cast<SlotRecord *>(platform::slotGet(key));
    if (value == nullptr) {
        if (record == nullptr) return 0;
        if (!platform::slotSet(key, nullptr)) return OSYS_STATUS_THREAD_SLOT;
        platform::heapFree(record);
        return 0;
    }
    if (record != nullptr) {
        record->value = value;
        record->destroy = destroy;
        return 0;
    }
    record = static_cast<SlotRecord *>(platform::heapAlloc(OSYS_MEMORY_ALIGNMENT));
    if (record == nullptr) return OSYS_STATUS_OUT_OF_MEMORY;
    *record = SlotRecord{value, destroy, key};
    if (!platform::slotSet(key, record)) {
        platform::heapFree(record);
        return OSYS_STATUS_THREAD_SLOT;
    }
    return 0;
}

} // namespace orbsys
