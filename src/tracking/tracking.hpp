// What the thread-tracking files share with each other and with the blocks.
#pragma once

#include <cstdint>

#include "ostd_progress.h"

namespace ostd::detail {

inline constexpr float kInitialProgressValue = -1.0f;
inline constexpr float kDefaultReportThreshold = 0.01f;

// Finds the calling thread's tracker. With create 0 a thread without one
// gets null; with create 1 a missing tracker is made and stored in the
// thread's slot, and success always comes with a tracker.
std::int32_t getThreadTracker(ostd_progressTracker **out, std::int32_t create) noexcept;

// Clears what a new piece of tracked work must not inherit: totals, progress
// value and params, depth, and the level buffer (released last; its status
// is returned). Mode, callback and threshold stay.
std::int32_t clearTrackerTotals(ostd_progressTracker *tracker) noexcept;

} // namespace ostd::detail
