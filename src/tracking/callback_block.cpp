// SPDX-License-Identifier: MIT
// The callback block: installs a client's callback on its thread's tracker
// for the duration of the block, unless tracked work is already running.
#include "../records/records.hpp"
#include "tracking.hpp"

using namespace ostd::detail;

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_construct(ostd_progressCallbackBlock *block) {
    *block = ostd_progressCallbackBlock{};
    return 0;
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_enter(ostd_progressCallbackBlock *block,
                                                                     const ostd_progressCallback *callback) {
    ostd_progressTracker *tracker = nullptr;
    const int32_t status = findOrCreateThreadTracker(&tracker);
    if (status < 0) return status;
    block->entered = 1;
    if (tracker->depth > 0) {
        // Tracked work is running: the outermost client keeps the thread.
        block->callback = nullptr;
        block->tracker = nullptr;
        block->installed = 0;
        return 0;
    }
    // The record is only remembered, never written through; the member's
    // type is the one callers compile against.
    block->callback = const_cast<ostd_progressCallback *>(callback);
    block->tracker = tracker;
    const int32_t cleared = clearTrackerTotals(tracker);
    if (cleared < 0) return cleared;
    assignRecord(&block->savedCallback, &tracker->callback, Copy::complete);
    block->savedMode = tracker->mode;
    block->installed = 1;
    tracker->mode = OSTD_PROGRESS_MODE_WORK;
    if (callback != nullptr) {
        assignRecord(&tracker->callback, callback, Copy::complete);
    } else {
        tracker->callback = ostd_progressCallback{};
    }
    return 0;
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_exit(ostd_progressCallbackBlock *block) {
    if (block->installed != 0 && block->tracker != nullptr) {
        ostd_progressTracker *tracker = block->tracker;
        assignRecord(&tracker->callback, &block->savedCallback, Copy::complete);
        // The progress record still holds the params the last start copied,
        // perhaps from this block's callback, whose client may be gone. A
        // notification sent before the next start goes to the restored
        // callback, so it carries that callback's own params.
        copyRecord(tracker->progress.params, tracker->callback.params, Copy::complete);
        tracker->mode = block->savedMode;
        block->installed = 0;
    }
    block->entered = 0;
    block->callback = nullptr;
    return 0;
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_destruct(ostd_progressCallbackBlock *block) {
    if (block->entered != 0) ostd_progressCallbackBlock_exit(block);
    return 0;
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_constructEnter(ostd_progressCallbackBlock *block,
                                                                              const ostd_progressCallback *callback) {
    const int32_t constructed = ostd_progressCallbackBlock_construct(block);
    CleanupList<1> cleanup;
    cleanup.undoOnFailure<ostd_progressCallbackBlock, ostd_progressCallbackBlock_destruct>(block);
    // Never taken: the construct cannot fail. Kept so that a construct that
    // could would still stop the entry.
    return cleanup.run(constructed < 0 ? constructed : ostd_progressCallbackBlock_enter(block, callback));
}

} // extern "C"
