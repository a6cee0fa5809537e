// The thread's tracker: one heap record per thread, owned by a thread-local
// slot of the system layer and released by it when the thread ends.
#include <cstdint>

#include "../common/cleanup_list.hpp"
#include "orbsys.h"
#include "tracking.hpp"

namespace ostd::detail {

std::uint32_t trackerKey = 0;
std::int32_t trackerKeyOnce = 0;

namespace {

// Thread-end destroy of the slot, and undo of a creation whose slot write
// failed. Keeps the tracker when its buffer cannot be released.
std::int32_t OSYS_CALL releaseThreadTracker(void *holder) {
    auto **held = static_cast<ostd_progressTracker **>(holder);
    ostd_progressTracker *tracker = *held;
    if (tracker == nullptr) return 0;
    const std::int32_t status = osys_memory_free_internal(&tracker->levelBuffer);
    if (status < 0) return status;
    return osys_memory_free_internal(reinterpret_cast<void **>(held));
}

// Makes the tracker and hands it to the slot. `owner` guards it until the
// slot has taken it.
std::int32_t createThreadTracker(ostd_progressTracker **out, ostd_progressTracker **owner,
                                 CleanupList<1> &cleanup) noexcept {
    void *block = nullptr;
    std::int32_t status = osys_memory_alloc_internal(sizeof(ostd_progressTracker), &block);
    if (status < 0) return status;
    auto *tracker = static_cast<ostd_progressTracker *>(block);
    status = ostd_progressTracker_construct(tracker);
    if (status < 0) {
        // Never taken: the construct cannot fail. Its failure would be the
        // one reported.
        osys_memory_free_internal(&block);
        return status;
    }
    *owner = tracker;
    cleanup.add(OSYS_CLEANUP_ALWAYS, owner, releaseThreadTracker);
    status = osys_threadLocal_setValuePtr(trackerKey, tracker, releaseThreadTracker);
    if (status >= 0) {
        *owner = nullptr; // the slot owns it now
        *out = tracker;
    }
    return status;
}

} // namespace

std::int32_t getThreadTracker(ostd_progressTracker **out, std::int32_t create) noexcept {
    CleanupList<1> cleanup;
    ostd_progressTracker *owner = nullptr;
    std::int32_t status = osys_threadLocal_alloc(&trackerKey, &trackerKeyOnce);
    if (status >= 0) {
        void *found = nullptr;
        status = osys_threadLocal_getValue(trackerKey, &found);
        if (status >= 0) {
            if (found != nullptr || create == 0) {
                *out = static_cast<ostd_progressTracker *>(found);
            } else {
                status = createThreadTracker(out, &owner, cleanup);
            }
        }
    }
    return cleanup.run(status);
}

std::int32_t clearTrackerTotals(ostd_progressTracker *tracker) noexcept {
    tracker->workDone = 0.0;
    tracker->workEstimate = 0.0;
    tracker->progress.params = ostd_progressParams{};
    tracker->progress.value = kInitialProgressValue;
    tracker->depth = 0;
    return osys_memory_free_internal(&tracker->levelBuffer);
}

} // namespace ostd::detail
