// SPDX-License-Identifier: MIT
// The mode block: nested code runs in a given mode.
#include "block_core.hpp"

using namespace ostd::detail;

namespace {
using Block = ostd_progressTrackerModeBlock;
} // namespace

extern "C" {

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_construct(Block *block) {
    return constructBlock(block);
}

// A negative status can also come from the start notification, after the entry is done. The block
// then stays entered and still needs an exit or destruct to restore the depth and mode.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_enter(Block *block, ostd_progressMode mode) {
    return enterBlock(block, mode, nullptr);
}

// Each exit puts back the mode its own entry found, so nested blocks must exit in reverse order of
// entry.
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_exit(Block *block) { return exitBlock(block); }

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_destruct(Block *block) {
    return destructBlock(block);
}

OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_constructEnter(Block *block,
                                                                                 ostd_progressMode mode) {
    return constructEnterBlock<Block, ostd_progressTrackerModeBlock_destruct>(
        block, [&] { return enterBlock<OnFailedLookup::construct>(block, mode, nullptr); });
}

} // extern "C"
