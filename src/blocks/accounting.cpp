// Reports: the hot path. A report reads the tracker through its block (no
// thread lookup), allocates nothing, and calls back at most once, last.
#include <cmath>
#include <cstdint>

#include "ostd_progress.h"

namespace {

// 0.9999 as a float (bits 0x3F7FF972): reports never send 1.0.
constexpr float kFractionCap = 0.9999f;
// Below this a double no longer rounds to a finite float; naming the bound
// keeps the conversion defined in C++ while giving the IEEE result.
constexpr double kFloatOverflow = -0x1.ffffffp127;

// The ordered comparisons leave a NaN fraction uncapped, so its difference
// is NaN and nothing is sent.
inline float fractionDone(double done, double estimate) noexcept {
    if (!(estimate > 0.0)) return kFractionCap;
    const double quotient = done / estimate;
    if (quotient >= static_cast<double>(kFractionCap)) return kFractionCap;
    if (quotient <= kFloatOverflow) return -HUGE_VALF;
    return static_cast<float>(quotient);
}

// Every sum is stored before any test that can end the report.
inline std::int32_t accountProgress(ostd_progressTracker *tracker, double work, double estimate,
                                    ostd_progressMode mode) noexcept {
    if (tracker->callback.function == nullptr) return 0;
    if (mode == OSTD_PROGRESS_MODE_WORK) {
        tracker->workEstimate += estimate;
        tracker->workDone += work;
        const float fraction = fractionDone(tracker->workDone, tracker->workEstimate);
        if (!(std::fabs(fraction - tracker->progress.value) >= tracker->reportThreshold)) return 0;
        tracker->progress.value = fraction;
        return tracker->callback.function(&tracker->progress);
    }
    if (mode == OSTD_PROGRESS_MODE_NONE) return 0;
    tracker->workEstimate += estimate;
    if (mode == OSTD_PROGRESS_MODE_ESTIMATE) tracker->workEstimate += work;
    return 0; // other modes keep the estimate and drop the work
}

} // namespace

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_reportEstimate(const ostd_progressTrackerBlock *block,
                                                                             double amount) {
    ostd_progressTracker *tracker = block->tracker;
    if (tracker == nullptr) return 0;
    return accountProgress(tracker, 0.0, amount, block->savedMode);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_reportWork(const ostd_progressTrackerBlock *block,
                                                                         double amount) {
    ostd_progressTracker *tracker = block->tracker;
    if (tracker == nullptr) return 0;
    return accountProgress(tracker, amount, 0.0, block->savedMode);
}

} // extern "C"
