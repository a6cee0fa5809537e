// SPDX-License-Identifier: MIT
// The entry, start, exit and constructEnter logic shared by the three block
// types, which have one layout. Templates keep each type's own record type
// instead of casting between them.
#pragma once

#include <cstdint>

#include "../common/cleanup_list.hpp"
#include "../common/cold_path.hpp"
#include "../records/records.hpp"
#include "../tracking/tracking.hpp"

namespace ostd::detail {

template <class Block>
inline std::int32_t constructBlock(Block *block) noexcept {
    *block = Block{};
    return 0;
}

// The notifications are kept out of line, so that entering and exiting a
// nested block, the common case, needs no stack frame.
OSTD_OUT_OF_LINE inline std::int32_t sendStart(ostd_progressTracker *tracker) noexcept {
    tracker->progress.value = 0.0f;
    copyRecord(tracker->progress.params, tracker->callback.params, Copy::complete);
    return tracker->callback.function(&tracker->progress);
}

// A non-negative end status is dropped.
OSTD_OUT_OF_LINE inline std::int32_t sendEnd(ostd_progressTracker *tracker) noexcept {
    tracker->progress.value = 1.0f;
    const std::int32_t ended = tracker->callback.function(&tracker->progress);
    return ended < 0 ? ended : 0;
}

// The start notification goes out only for the outermost block in work mode.
template <class Block>
inline std::int32_t startBlock(Block *block) noexcept {
    ostd_progressTracker *tracker = block->tracker;
    if (tracker == nullptr) return 0;
    tracker->depth += 1;
    if (tracker->depth == 1 && block->mode == OSTD_PROGRESS_MODE_WORK && tracker->callback.function != nullptr)
        [[unlikely]] return sendStart(tracker);
    return 0;
}

// The rest of every entry, once the block holds its tracker and modes.
template <class Block>
inline std::int32_t finishEntry(Block *block, std::int32_t *doEstimateOnly) noexcept {
    if (doEstimateOnly != nullptr) *doEstimateOnly = block->mode == OSTD_PROGRESS_MODE_ESTIMATE;
    return startBlock(block);
}

// Ties the block to `tracker` (may be null) and switches the tracker to
// `mode`.
template <class Block>
inline std::int32_t enterBlockOn(Block *block, ostd_progressTracker *tracker, ostd_progressMode mode,
                                 std::int32_t *doEstimateOnly) noexcept {
    block->entered = 1;
    block->tracker = tracker;
    if (tracker != nullptr) [[likely]] {
        block->savedMode = tracker->mode;
        block->mode = mode;
        tracker->mode = mode;
    } else {
        block->savedMode = OSTD_PROGRESS_MODE_NONE;
        block->mode = OSTD_PROGRESS_MODE_NONE;
    }
    return finishEntry(block, doEstimateOnly);
}

// Ties the block to `tracker` (may be null), which stays in the mode it has.
template <class Block>
inline std::int32_t enterBlockKeepingModeOn(Block *block, ostd_progressTracker *tracker,
                                            std::int32_t *doEstimateOnly) noexcept {
    block->entered = 1;
    block->tracker = tracker;
    const ostd_progressMode mode = tracker != nullptr ? tracker->mode : OSTD_PROGRESS_MODE_NONE;
    block->savedMode = mode;
    block->mode = mode;
    return finishEntry(block, doEstimateOnly);
}

// How an entry on the thread's tracker treats the block when the lookup
// fails: leaves it as it was (enter), or constructs it (constructEnter,
// whose block is constructed on every path: a successful entry writes every
// field, so only the failed lookup has to clear them).
enum class OnFailedLookup { leave, construct };

template <OnFailedLookup Failed, class Block> inline std::int32_t lookupFailed(Block *block, std::int32_t status) {
    if constexpr (Failed == OnFailedLookup::construct) constructBlock(block);
    return status;
}

// The entries on the thread's tracker: one lookup, never a creation.
template <OnFailedLookup Failed = OnFailedLookup::leave, class Block>
inline std::int32_t enterBlock(Block *block, ostd_progressMode mode, std::int32_t *doEstimateOnly) noexcept {
    ostd_progressTracker *tracker = nullptr;
    const std::int32_t status = findThreadTracker(&tracker);
    if (status < 0) [[unlikely]]
        return lookupFailed<Failed>(block, status);
    return enterBlockOn(block, tracker, mode, doEstimateOnly);
}

template <OnFailedLookup Failed = OnFailedLookup::leave, class Block>
inline std::int32_t enterBlockKeepingMode(Block *block, std::int32_t *doEstimateOnly) noexcept {
    ostd_progressTracker *tracker = nullptr;
    const std::int32_t status = findThreadTracker(&tracker);
    if (status < 0) [[unlikely]]
        return lookupFailed<Failed>(block, status);
    return enterBlockKeepingModeOn(block, tracker, doEstimateOnly);
}

// The exit always completes (depth counted off once, mode restored, block
// cleared) before a failing end notification's status is returned, so that a
// later destruct of the same block finds nothing left to undo.
template <class Block>
inline void finishExit(Block *block, ostd_progressTracker *tracker) noexcept {
    tracker->mode = block->savedMode;
    block->entered = 0;
    block->tracker = nullptr;
}

// The exit of the outermost block in work mode, with the end notification;
// out of line, so that the exit of a nested block needs no stack frame.
template <class Block>
OSTD_OUT_OF_LINE std::int32_t exitOutermost(Block *block, ostd_progressTracker *tracker) noexcept {
    const std::int32_t status = sendEnd(tracker);
    finishExit(block, tracker);
    return status;
}

template <class Block>
inline std::int32_t exitBlock(Block *block) noexcept {
    ostd_progressTracker *tracker = block->tracker;
    if (tracker == nullptr) [[unlikely]] {
        block->entered = 0;
        return 0;
    }
    tracker->depth -= 1;
    if (tracker->depth == 0 && block->mode == OSTD_PROGRESS_MODE_WORK && tracker->callback.function != nullptr)
        [[unlikely]] return exitOutermost(block, tracker);
    finishExit(block, tracker);
    return 0;
}

template <class Block>
inline std::int32_t destructBlock(Block *block) noexcept {
    return block->entered != 0 ? exitBlock(block) : 0;
}

// Construct, enter, and on a failed entry destruct again through the list.
// `enter` leaves the block constructed when it fails before the entry (see
// OnFailedLookup), and entered otherwise: the destruct then finds what to
// undo, and a success finds nothing written twice.
template <class Block, std::int32_t(OSTD_CALL *Destruct)(Block *), class Enter>
inline std::int32_t constructEnterBlock(Block *block, Enter &&enter) noexcept {
    CleanupList<1> cleanup;
    cleanup.undoOnFailure<Block, Destruct>(block);
    return cleanup.run(enter());
}

} // namespace ostd::detail
