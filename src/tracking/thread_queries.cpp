// SPDX-License-Identifier: MIT
// Questions and the reset that act on the calling thread's tracker. None of
// them creates a tracker: a thread without one answers 0 and changes nothing.
#include "tracking.hpp"

using namespace ostd::detail;

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressGetThreadDoEstimateOnly(int32_t *doEstimateOnly) {
    ostd_progressTracker *tracker = nullptr;
    const int32_t status = findThreadTracker(&tracker);
    if (status < 0) return status;
    *doEstimateOnly = tracker != nullptr && tracker->mode == OSTD_PROGRESS_MODE_ESTIMATE;
    return 0;
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressGetThreadNeedExtraEstimate(int32_t *needExtraEstimate) {
    ostd_progressTracker *tracker = nullptr;
    const int32_t status = findThreadTracker(&tracker);
    if (status < 0) return status;
    *needExtraEstimate = tracker != nullptr && tracker->mode == OSTD_PROGRESS_MODE_WORK && tracker->depth == 0;
    return status; // the lookup's own success, positive ones included
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressResetThread(void) {
    ostd_progressTracker *tracker = nullptr;
    const int32_t status = findThreadTracker(&tracker);
    if (status < 0 || tracker == nullptr) return status;
    return clearTrackerTotals(tracker);
}

} // extern "C"
