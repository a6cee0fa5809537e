// SPDX-License-Identifier: MIT
// The estimate block: nested code runs as the estimate pass.
#include "block_core.hpp"

using namespace ostd::detail;

namespace {
using Block = ostd_progressTrackerEstimateBlock;

// The template argument decides only what a failed lookup does to the block: plain enter leaves it
// untouched, constructEnter clears it.
template <OnFailedLookup Failed = OnFailedLookup::leave> std::int32_t enterEstimate(Block *block) noexcept {
    // Estimate mode never meets the work-mode test in startBlock or exitBlock, so this block
    // changes the depth but sends no start or end notification.
    return enterBlock<Failed>(block, OSTD_PROGRESS_MODE_ESTIMATE, nullptr);
}
} // namespace

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_construct(Block *block) {
    return constructBlock(block);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_enter(Block *block) {
    return enterEstimate(block);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_exit(Block *block) {
    return exitBlock(block);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_destruct(Block *block) {
    return destructBlock(block);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_constructEnter(Block *block) {
    // The thread lookup is thus the only step that can fail; it leaves entered at 0, so the
    // destruct run by the list undoes nothing.
    return constructEnterBlock<Block, ostd_progressTrackerEstimateBlock_destruct>(block,
                                                                                 [&] { return enterEstimate<OnFailedLookup::construct>(block); });
}

} // extern "C"
