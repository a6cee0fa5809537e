// SPDX-License-Identifier: MIT
// The general tracker block, with its three ways to enter.
#include "block_core.hpp"

using namespace ostd::detail;

namespace {
using Block = ostd_progressTrackerBlock;

// Reads outer without a null check and does no thread lookup. If outer switched the tracker from
// work to estimate, this block runs in work mode but saves estimate, and reports go by the saved
// mode: reportWork of 5 adds 5 to workEstimate. Once outer has exited, its tracker is null and
// this block enters without one.
std::int32_t enterOnModeBlock(Block *block, const ostd_progressTrackerModeBlock *outer,
                              std::int32_t *doEstimateOnly) noexcept {
    // Only outer's tracker and the mode in force outside it are read, not
    // whether it is still entered.
    return enterBlockOn(block, outer->tracker, outer->savedMode, doEstimateOnly);
}
} // namespace

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_construct(Block *block) {
    return constructBlock(block);
}

// The mode is kept, so savedMode equals mode. The flag, which may be null, becomes 1 in estimate
// mode and 0 otherwise; a failed lookup leaves it unwritten.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_enter(Block *block, double /*factor*/,
                                                                    int32_t *doEstimateOnly) {
    return enterBlockKeepingMode(block, doEstimateOnly);
}

// Code nested inside sees the new mode, while reports made through this block follow the mode in
// force before it.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_enterMode(Block *block, double /*factor*/,
                                                                        ostd_progressMode mode,
                                                                        int32_t *doEstimateOnly) {
    return enterBlock(block, mode, doEstimateOnly);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_enterModeBlock(
    Block *block, double /*factor*/, const ostd_progressTrackerModeBlock *outer, int32_t *doEstimateOnly) {
    return enterOnModeBlock(block, outer, doEstimateOnly);
}

// Clears the block's tracker, so later reports through it return 0 and a second exit does not
// count the depth down again.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_exit(Block *block) { return exitBlock(block); }

// Reads the entered field, so the block must have been constructed or entered before.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_destruct(Block *block) {
    return destructBlock(block);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_constructEnter(Block *block, double /*factor*/,
                                                                             int32_t *doEstimateOnly) {
    return constructEnterBlock<Block, ostd_progressTrackerBlock_destruct>(
        block, [&] { return enterBlockKeepingMode<OnFailedLookup::construct>(block, doEstimateOnly); });
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_constructEnterMode(Block *block, double /*factor*/,
                                                                                 ostd_progressMode mode,
                                                                                 int32_t *doEstimateOnly) {
    return constructEnterBlock<Block, ostd_progressTrackerBlock_destruct>(
        block, [&] { return enterBlock<OnFailedLookup::construct>(block, mode, doEstimateOnly); });
}

// While outer is entered on a tracker, the depth is already at least 1; this entry makes it 2 or
// more, so no start notification goes out.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_constructEnterModeBlock(
    Block *block, double /*factor*/, const ostd_progressTrackerModeBlock *outer, int32_t *doEstimateOnly) {
    // Cannot fail before the entry, which writes every field.
    return constructEnterBlock<Block, ostd_progressTrackerBlock_destruct>(
        block, [&] { return enterOnModeBlock(block, outer, doEstimateOnly); });
}

} // extern "C"
