// SPDX-License-Identifier: MIT
// The tracker record's object protocol.
#include <cstdint>

#include "../records/records.hpp"
#include "orbsys.h"
#include "tracking.hpp"

using namespace ostd::detail;

namespace {

std::int32_t copyTracker(ostd_progressTracker *dst, const ostd_progressTracker *src, Copy copy) noexcept {
    if (dst == src) return 0;
    dst->mode = src->mode;
    copyRecord(dst->callback, src->callback, copy);
    copyRecord(dst->progress, src->progress, copy);
    dst->workDone = src->workDone;
    dst->workEstimate = src->workEstimate;
    dst->reportThreshold = src->reportThreshold;
    // A negative depth (blocks exited after a reset) gives a negative size,
    // which the system layer refuses without allocating.
    const std::int64_t bytes = static_cast<std::int64_t>(src->depth) * 8;
    const std::int32_t status = osys_memory_clone_internal(bytes, src->levelBuffer, &dst->levelBuffer);
    if (status < 0) return status;
    dst->depth = src->depth;
    return status;
}

} // namespace

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_construct(ostd_progressTracker *tracker) {
    CleanupList<2> cleanup;
    tracker->mode = OSTD_PROGRESS_MODE_NONE;
    ostd_progressCallback_construct(&tracker->callback);
    cleanup.undoOnFailure<ostd_progressCallback, ostd_progressCallback_destruct>(&tracker->callback);
    ostd_progress_construct(&tracker->progress);
    tracker->progress.value = kInitialProgressValue;
    cleanup.undoOnFailure<ostd_progress, ostd_progress_destruct>(&tracker->progress);
    tracker->workDone = 0.0;
    tracker->workEstimate = 0.0;
    tracker->reportThreshold = kDefaultReportThreshold;
    tracker->depth = 0;
    tracker->levelBuffer = nullptr;
    return cleanup.run(0);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_constructCopy(ostd_progressTracker *dst,
                                                                       const ostd_progressTracker *src) {
    std::int32_t status = ostd_progressTracker_construct(dst);
    CleanupList<1> cleanup;
    // Always true: the construct cannot fail, as its undo entries run only on
    // a negative status and it starts from 0.
    if (status >= 0) {
        // A failed clone may leave a buffer in dst; the undo releases it.
        cleanup.undoOnFailure<ostd_progressTracker, ostd_progressTracker_destruct>(dst);
        status = copyTracker(dst, src, Copy::plain);
    }
    return cleanup.run(status);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_assign(ostd_progressTracker *dst,
                                                                const ostd_progressTracker *src) {
    return copyTracker(dst, src, Copy::plain);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_assignFull(ostd_progressTracker *dst,
                                                                    const ostd_progressTracker *src) {
    return copyTracker(dst, src, Copy::complete);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_destruct(ostd_progressTracker *tracker) {
    return osys_memory_free_internal(&tracker->levelBuffer);
}

} // extern "C"
