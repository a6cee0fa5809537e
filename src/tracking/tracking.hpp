// SPDX-License-Identifier: MIT
// What the thread-tracking files share with each other and with the blocks.
#pragma once

#include <cstdint>

#include "../common/cleanup_list.hpp"
#include "orbsys.h"
#include "ostd_progress.h"

namespace ostd::detail {

// The only process-wide state: the slot key of the thread's tracker and the
// guard of its one-time allocation, which the system layer makes safe under
// races.
extern std::uint32_t trackerKey;
extern std::int32_t trackerKeyOnce;

inline constexpr float kInitialProgressValue = -1.0f;
inline constexpr float kDefaultReportThreshold = 0.01f;

// The two ways to the calling thread's tracker. Each runs its cleanup list
// once, on every path.

// The tracker, or null for a thread without one; inlined into the block
// entries and the queries, whose list stays empty.
inline std::int32_t findThreadTracker(ostd_progressTracker **out) noexcept {
    CleanupList<1> cleanup;
    void *found = nullptr;
    std::int32_t status = osys_threadLocal_alloc(&trackerKey, &trackerKeyOnce);
    if (status >= 0) status = osys_threadLocal_getValue(trackerKey, &found);
    status = cleanup.run(status);
    if (status >= 0) *out = static_cast<ostd_progressTracker *>(found);
    return status;
}

// The tracker, made and handed to the thread's slot when the thread has none:
// success always comes with a tracker.
std::int32_t findOrCreateThreadTracker(ostd_progressTracker **out) noexcept;

// Clears what a new piece of tracked work must not inherit: totals, progress
// value and params, depth, and the level buffer (released last; its status
// is returned). Mode, callback and threshold stay.
std::int32_t clearTrackerTotals(ostd_progressTracker *tracker) noexcept;

} // namespace ostd::detail
