// SPDX-License-Identifier: MIT
// The first callback block on a thread creates its tracker. Every step of
// that creation can fail: the status comes back unchanged, nothing is left
// behind (no block, no tracker in the slot), and the next entry tries again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "../support/progress_probe.hpp"
#include "orbsys.h"
#include "orbsys_double.hpp"

namespace osys_double {
// Makes one call into the system layer fail while a callback block is entered, then checks what
// the entry left behind. CreationFault crosses four failing functions with both entry functions on
// a thread without a tracker; ReleaseFault starts with a tracker in place and fails its release
// step. The double is reset and armed right before the entry under test, and reset again before
// the retry that must succeed. Memory is judged by comparing liveBlocks with an earlier count.
// Printing functions sit in the namespace of their type, where GoogleTest finds them by
// argument-dependent lookup.
void PrintTo(Fn fn, std::ostream *os) { *os << name(fn); }
} // namespace osys_double

namespace {

using osys_double::Fn;
using probe::onFreshThread;

constexpr int32_t kInjected = -4321;

// The tracker a block entered now finds, if any.
ostd_progressTracker *threadTracker() {
    // Entering a tracker block looks the tracker up without creating one, so this probe does not
    // disturb what it measures.
    ostd_progressTrackerBlock block;
    EXPECT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    // Read before the destruct, because leaving the block clears the pointer.
    ostd_progressTracker *tracker = block.tracker;
    ostd_progressTrackerBlock_destruct(&block);
    return tracker;
}

struct Entry {
    const char *name;
    bool constructs; // constructEnter: a failure leaves the block exited
    int32_t (*enter)(ostd_progressCallbackBlock *, const ostd_progressCallback *);
};

void PrintTo(const Entry &e, std::ostream *os) { *os << e.name; }

const Entry kEntries[] = {
    {"enter", false, ostd_progressCallbackBlock_enter},
    {"constructEnter", true, ostd_progressCallbackBlock_constructEnter},
};

class CreationFault : public ::testing::TestWithParam<std::tuple<Fn, Entry>> {};

TEST_P(CreationFault, LeavesNoTrackerAndTheNextEntryTriesAgain) {
    const Fn failing = std::get<0>(GetParam());
    const Entry &entry = std::get<1>(GetParam());
    const int64_t live = osys_double::liveBlocks();
    onFreshThread([&] {
        ostd_progressCallback callback = probe::recordingCallback(1, 2, nullptr);
        ostd_progressCallbackBlock block;
        // A known pattern instead of a construct call: a failed plain enter must leave every byte
        // alone, padding included.
        std::memset(&block, 0x5A, sizeof block);
        unsigned char before[sizeof block];
        std::memcpy(before, &block, sizeof block);

        osys_double::reset();
        osys_double::failNth(failing, 1, kInjected);
        EXPECT_EQ(entry.enter(&block, &callback), kInjected);
        // Without this check the test could pass although the entry never reached the failing
        // function.
        EXPECT_TRUE(osys_double::faultHit());
        if (entry.constructs) {
            // constructEnter initialises the block before it can fail, so its bytes may differ and
            // the entered field is what counts.
            EXPECT_EQ(block.entered, 0);
        } else {
            EXPECT_EQ(std::memcmp(&block, before, sizeof block), 0) << "the block changed";
        }
        EXPECT_EQ(osys_double::liveBlocks(), live) << "a half-made tracker stayed";
        EXPECT_EQ(threadTracker(), nullptr);

        osys_double::reset();
        ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&block, &callback), 0);
        ASSERT_NE(block.tracker, nullptr);
        EXPECT_EQ(block.installed, 1);
        EXPECT_EQ(threadTracker(), block.tracker);
        // The tracker is the one allocation a successful first entry adds.
        EXPECT_EQ(osys_double::liveBlocks(), live + 1);
        ostd_progressCallbackBlock_destruct(&block);
    });
    // Checked outside the lambda because the tracker is released by the thread's end, not by the
    // block's destruct.
    EXPECT_EQ(osys_double::liveBlocks(), live) << "the thread's end did not release its tracker";
}

// Four functions times two entries gives eight cases, named by function, underscore and entry.
INSTANTIATE_TEST_SUITE_P(Steps, CreationFault,
                         ::testing::Combine(::testing::Values(Fn::threadLocalAlloc, Fn::getValue, Fn::alloc,
                                                              Fn::setValue),
                                            ::testing::ValuesIn(kEntries)),
                         [](const auto &info) {
                             return std::string(osys_double::name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The entry clears the tracker's totals and releases its level buffer before
// it installs anything; when that release fails, the callback and mode stay
// as they were, the block restores nothing, and the next entry tries again.
class ReleaseFault : public ::testing::TestWithParam<Entry> {};

TEST_P(ReleaseFault, KeepsCallbackAndModeAndTheNextEntryTriesAgain) {
    const Entry &entry = GetParam();
    onFreshThread([&] {
        probe::Client outer;
        ostd_progressTracker &tracker = outer.tracker();
        // 5 is neither off nor work mode, so a mode that was overwritten or wrongly restored
        // stands out.
        tracker.mode = 5;
        tracker.workDone = 3.0;
        // Gives the release step something to free, so that the injected failure is reached.
        ASSERT_EQ(osys_memory_alloc_internal(8, &tracker.levelBuffer), 0);
        // Counted after the allocation above, so the buffer is part of the baseline.
        const int64_t live = osys_double::liveBlocks();

        ostd_progressCallback callback = probe::recordingCallback(7, 7, nullptr);
        ostd_progressCallbackBlock block;
        ostd_progressCallbackBlock_construct(&block);
        osys_double::reset();
        osys_double::failNth(Fn::free, 1, kInjected);
        EXPECT_EQ(entry.enter(&block, &callback), kInjected);
        EXPECT_TRUE(osys_double::faultHit());
        EXPECT_EQ(tracker.workDone, 0.0);
        EXPECT_EQ(tracker.progress.value, -1.0f);
        // The pointer survives the failed release, which lets the next entry free the same buffer.
        EXPECT_NE(tracker.levelBuffer, nullptr);
        EXPECT_EQ(tracker.mode, 5);
        EXPECT_EQ(tracker.callback.params.userValue1, outer.callback.params.userValue1);
        EXPECT_EQ(block.installed, 0);
        // Plain enter marks the block as entered before the failing step and leaves it so;
        // constructEnter takes the mark back.
        EXPECT_EQ(block.entered, entry.constructs ? 0 : 1);
        // Since installed is 0, exit leaves callback and mode alone even for a block still marked
        // as entered.
        EXPECT_EQ(ostd_progressCallbackBlock_exit(&block), 0);
        EXPECT_EQ(tracker.mode, 5);
        EXPECT_EQ(tracker.callback.params.userValue1, outer.callback.params.userValue1);
        EXPECT_EQ(osys_double::liveBlocks(), live);

        osys_double::reset();
        ASSERT_EQ(entry.enter(&block, &callback), 0);
        EXPECT_EQ(tracker.levelBuffer, nullptr);
        // One less than the baseline: the retry freed the level buffer and allocated nothing that
        // stayed.
        EXPECT_EQ(osys_double::liveBlocks(), live - 1);
        EXPECT_EQ(tracker.callback.params.userValue1, 7);
        ostd_progressCallbackBlock_destruct(&block);
        // The retry saved mode 5 when it installed its callback, and the destruct puts it back.
        EXPECT_EQ(tracker.mode, 5);
    });
}

INSTANTIATE_TEST_SUITE_P(Entries, ReleaseFault, ::testing::ValuesIn(kEntries),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
