// SPDX-License-Identifier: MIT
// Reports: the hot path. A report reads the tracker through its block (no
// thread lookup), allocates nothing, and calls back at most once, last.
//
// A work report adds its amount to one total only. The other total would get
// +0.0, which changes no total the library can hold: the totals start at
// +0.0 and a sum that starts there never becomes -0.0, the one value an
// addition of +0.0 would change.
#include <cmath>
#include <cstdint>

#include "../common/cold_path.hpp"
#include "ostd_progress.h"

namespace {

// 0.9999 as a float (bits 0x3F7FF972): reports never send 1.0.
constexpr float kFractionCap = 0.9999f;
constexpr double kFractionCapWide = static_cast<double>(kFractionCap);
// Below this a double no longer rounds to a finite float; naming the bound
// keeps the conversion defined in C++ while giving the IEEE result.
constexpr double kFloatOverflow = -0x1.ffffffp127;

// The ordered comparisons leave a NaN fraction uncapped, so its difference
// is NaN and nothing is sent.
inline float fractionDone(double done, double estimate) noexcept {
    if (!(estimate > 0.0)) [[unlikely]]
        return kFractionCap;
    const double quotient = done / estimate;
    // One test lets through the usual fraction, inside the cap either way,
    // and NaN; the rest is capped or overflows.
    if (!(std::fabs(quotient) >= kFractionCapWide)) [[likely]]
        return static_cast<float>(quotient);
    if (quotient >= kFractionCapWide) return kFractionCap;
    if (quotient <= kFloatOverflow) return -HUGE_VALF;
    return static_cast<float>(quotient);
}

OSTD_OUT_OF_LINE std::int32_t sendFraction(ostd_progressTracker *tracker, float fraction) noexcept {
    tracker->progress.value = fraction;
    return tracker->callback.function(&tracker->progress);
}

// Work mode, once the totals hold the report: the fraction is sent when it
// has moved by the threshold from the last value sent.
inline std::int32_t reportFraction(ostd_progressTracker *tracker) noexcept {
    const float fraction = fractionDone(tracker->workDone, tracker->workEstimate);
    if (!(std::fabs(fraction - tracker->progress.value) >= tracker->reportThreshold)) [[likely]]
        return 0;
    return sendFraction(tracker, fraction);
}

// Work outside work mode: the estimate pass keeps it as estimate, mode none
// ignores it, other modes drop it. Kept out of the work-mode path.
OSTD_OUT_OF_LINE_EXACT std::int32_t accountWorkOutsideWorkMode(const ostd_progressTrackerBlock *block,
                                                               double work) noexcept {
    if (block->savedMode == OSTD_PROGRESS_MODE_ESTIMATE) block->tracker->workEstimate += work;
    return 0;
}

inline std::int32_t accountWork(const ostd_progressTrackerBlock *block, double work) noexcept {
    ostd_progressTracker *tracker = block->tracker;
    if (tracker->callback.function == nullptr) [[unlikely]]
        return 0;
    if (block->savedMode != OSTD_PROGRESS_MODE_WORK) [[unlikely]]
        return accountWorkOutsideWorkMode(block, work);
    tracker->workDone += work;
    return reportFraction(tracker);
}

inline std::int32_t accountEstimate(ostd_progressTracker *tracker, double estimate, ostd_progressMode mode) noexcept {
    if (tracker->callback.function == nullptr) [[unlikely]]
        return 0;
    if (mode == OSTD_PROGRESS_MODE_WORK) [[likely]] {
        tracker->workEstimate += estimate;
        return reportFraction(tracker);
    }
    if (mode == OSTD_PROGRESS_MODE_NONE) return 0;
    tracker->workEstimate += estimate; // the estimate pass, and modes the library does not know
    return 0;
}

} // namespace

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_reportEstimate(const ostd_progressTrackerBlock *block,
                                                                             double amount) {
    ostd_progressTracker *tracker = block->tracker;
    if (tracker == nullptr) [[unlikely]]
        return 0;
    return accountEstimate(tracker, amount, block->savedMode);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_reportWork(const ostd_progressTrackerBlock *block,
                                                                         double amount) {
    if (block->tracker == nullptr) [[unlikely]]
        return 0;
    return accountWork(block, amount);
}

} // extern "C"
