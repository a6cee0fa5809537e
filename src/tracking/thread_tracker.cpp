// SPDX-License-Identifier: MIT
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

} // namespace

std::int32_t findOrCreateThreadTracker(ostd_progressTracker **out) noexcept {
    CleanupList<1> cleanup;
    // A tracker made here, until the slot has taken it: the list releases it
    // when the slot write fails.
    ostd_progressTracker *owner = nullptr;
    void *tracker = nullptr;
    std::int32_t status = osys_threadLocal_alloc(&trackerKey, &trackerKeyOnce);
    if (status >= 0) status = osys_threadLocal_getValue(trackerKey, &tracker);
    const bool create = status >= 0 && tracker == nullptr;
    if (create) status = osys_memory_alloc_internal(sizeof(ostd_progressTracker), &tracker);
    if (create && status >= 0) {
        status = ostd_progressTracker_construct(static_cast<ostd_progressTracker *>(tracker));
        // Never taken: the construct cannot fail. Its failure would be the
        // one reported.
        if (status < 0) {
            osys_memory_free_internal(&tracker);
        }
    }
    if (create && status >= 0) {
        owner = static_cast<ostd_progressTracker *>(tracker);
        cleanup.add(OSYS_CLEANUP_ALWAYS, &owner, releaseThreadTracker);
        status = osys_threadLocal_setValuePtr(trackerKey, owner, releaseThreadTracker);
        if (status >= 0) owner = nullptr; // the slot owns it now
    }
    status = cleanup.run(status);
    if (status >= 0) *out = static_cast<ostd_progressTracker *>(tracker);
    return status;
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
