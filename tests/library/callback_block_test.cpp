// SPDX-License-Identifier: MIT
// The callback block: creating the thread's tracker, installing a client's
// callback in work mode, restoring what it replaced, and standing aside while
// tracked work is running.
#include <gtest/gtest.h>

#include "../support/progress_probe.hpp"
#include "orbsys.h"

namespace {

using probe::Client;
using probe::onFreshThread;
using probe::recordingCallback;
using probe::sameParams;

// Never called in these tests. Its address differs from probe::record, so the function pointer
// stored in the tracker tells which callback is installed.
int32_t OSTD_CALL otherCallback(ostd_progress *) { return 0; }

// Reads the calling thread's tracker out of a briefly entered tracker block, which finds a tracker
// but does not create one, so the result is null on a thread that has had no callback block.
// Entering counts a level of depth and the destruct takes it back, so the caller's later callback
// blocks still see an idle thread.
ostd_progressTracker *trackerSeenByABlock() {
    ostd_progressTrackerBlock block;
    EXPECT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ostd_progressTracker *tracker = block.tracker;
    ostd_progressTrackerBlock_destruct(&block);
    return tracker;
}

// Runs on a fresh thread because the tracker belongs to the thread: the first check holds only
// where no callback block was ever entered.
TEST(CallbackBlock, InstallsACompleteCopyInWorkModeAndRestoresOnExit) {
    onFreshThread([] {
        EXPECT_EQ(trackerSeenByABlock(), nullptr); // no tracker before the first callback block
        int pointee = 0;
        ostd_progressCallback callback = recordingCallback(7, 8, &pointee);
        ostd_progressCallbackBlock block;
        // Entry keeps the client's pointer in the block but copies the callback's contents into
        // the tracker, which is why the checks below compare an address in one and values in the
        // other.
        ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&block, &callback), 0);

        ostd_progressTracker *tracker = block.tracker;
        ASSERT_NE(tracker, nullptr);
        EXPECT_EQ(trackerSeenByABlock(), tracker);
        EXPECT_EQ(block.entered, 1);
        EXPECT_EQ(block.callback, &callback);
        EXPECT_EQ(block.installed, 1);
        // The saved fields hold what the tracker had before entry. A new tracker has no callback
        // and mode none, so those are the values the exit has to put back.
        EXPECT_EQ(block.savedCallback.function, nullptr);
        EXPECT_EQ(block.savedMode, OSTD_PROGRESS_MODE_NONE);
        EXPECT_EQ(tracker->mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker->callback.function, probe::record);
        EXPECT_TRUE(sameParams(tracker->callback.params, {7, 8, &pointee}));

        callback.function = otherCallback; // the tracker keeps its own copy
        EXPECT_EQ(tracker->callback.function, probe::record);

        EXPECT_EQ(ostd_progressCallbackBlock_exit(&block), 0);
        EXPECT_EQ(block.entered, 0);
        EXPECT_EQ(block.callback, nullptr);
        EXPECT_EQ(block.installed, 0);
        EXPECT_EQ(block.tracker, tracker); // kept by exit
        EXPECT_EQ(tracker->mode, OSTD_PROGRESS_MODE_NONE);
        EXPECT_EQ(tracker->callback.function, nullptr);

        // A second exit or a destruct restores nothing again.
        tracker->mode = OSTD_PROGRESS_MODE_ESTIMATE;
        // Mode and function now both differ from the null and none that the first exit restored,
        // so a second restore would overwrite them and be seen.
        tracker->callback.function = otherCallback;
        EXPECT_EQ(ostd_progressCallbackBlock_exit(&block), 0);
        EXPECT_EQ(ostd_progressCallbackBlock_destruct(&block), 0);
        EXPECT_EQ(tracker->mode, OSTD_PROGRESS_MODE_ESTIMATE);
        EXPECT_EQ(tracker->callback.function, otherCallback);
    });
}

// Fills the tracker by hand with leftovers of earlier work, then enters a second callback block.
// With no tracked work running, entry must start from zero, or the new client's first fraction
// would be computed from the old client's totals.
TEST(CallbackBlock, EntryOutsideTrackedWorkClearsTheTotals) {
    onFreshThread([] {
        Client first;
        ostd_progressTracker &tracker = first.tracker();
        tracker.workDone = 3.0;
        tracker.workEstimate = 4.0;
        tracker.progress = {0.5f, {1, 2, &tracker}};
        tracker.depth = -2; // a block exited after a reset: the test is signed
        // A real allocation from the system layer, because entry has to dispose of this buffer and
        // not just forget the pointer.
        ASSERT_EQ(osys_memory_alloc_internal(16, &tracker.levelBuffer), 0);

        Client second;
        ASSERT_EQ(second.entered, 0);
        EXPECT_EQ(second.block.tracker, &tracker);
        EXPECT_EQ(tracker.workDone, 0.0);
        EXPECT_EQ(tracker.workEstimate, 0.0);
        // The cleared value is -1 and not 0, which keeps it apart from the 0.0 that the start of
        // tracked work reports.
        EXPECT_EQ(tracker.progress.value, -1.0f);
        EXPECT_TRUE(sameParams(tracker.progress.params, {}));
        // A depth of -2 is not above zero, so entry installs and sets the depth back to 0. A test
        // for exactly zero would have stood aside here and left the totals alone.
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(tracker.levelBuffer, nullptr);
    });
}

// The inner block saves the outer callback and mode on entry and returns them when its scope
// closes. Only those come back: the work totals belong to whichever block ran last.
TEST(CallbackBlock, NestedBlocksHandTheThreadBack) {
    onFreshThread([] {
        int outerPointee = 0;
        Client outer(recordingCallback(1, 0, &outerPointee));
        ostd_progressTracker &tracker = outer.tracker();
        {
            Client inner(recordingCallback(2, 0, nullptr));
            // The params carry the outer marker 1 and the outer pointer, which shows that the
            // whole callback was saved and not only its function.
            EXPECT_TRUE(sameParams(inner.block.savedCallback.params, {1, 0, &outerPointee}));
            EXPECT_EQ(inner.block.savedMode, OSTD_PROGRESS_MODE_WORK);
            ostd_progressTrackerBlock work;
            ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr);
            ostd_progressTrackerBlock_reportEstimate(&work, 4.0);
            ostd_progressTrackerBlock_destruct(&work);
            // The start and the end of the work block notify once each; reporting an estimate adds
            // no notification.
            ASSERT_EQ(probe::t_recorder.seen.size(), 2u);
            EXPECT_EQ(probe::t_recorder.seen[0].params.userValue1, 2); // the inner callback is the one called
        }
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_TRUE(sameParams(tracker.callback.params, {1, 0, &outerPointee}));
        // The inner start copied the inner params into the progress record:
        // the restore hands it the outer callback's own.
        EXPECT_TRUE(sameParams(tracker.progress.params, {1, 0, &outerPointee}));
        EXPECT_EQ(tracker.workEstimate, 4.0); // what the inner block cleared is not restored
    });
}

// An operation called from inside tracked work may bring its own callback. Taking over at that
// point would cut off the outer client and wipe its totals, so entry succeeds but leaves the
// tracker alone.
TEST(CallbackBlock, StandsAsideWhileTrackedWorkIsRunning) {
    onFreshThread([] {
        Client outer;
        ostd_progressTracker &tracker = outer.tracker();
        ostd_progressTrackerBlock work;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
        // A marker: an installing entry would clear this to 0, so finding 5.0 afterwards proves
        // that nothing was installed.
        tracker.workDone = 5.0;

        ostd_progressCallback callback = recordingCallback(9, 9, nullptr);
        callback.function = otherCallback;
        ostd_progressCallbackBlock block;
        // Construct and enter are called separately here so that the markers can be planted
        // between them.
        ostd_progressCallbackBlock_construct(&block);
        block.savedMode = 77; // untouched by an entry that stands aside
        block.savedCallback.params.userValue1 = 78;
        ASSERT_EQ(ostd_progressCallbackBlock_enter(&block, &callback), 0);
        // The block counts as entered although it installed nothing and holds no tracker. The exit
        // must therefore go by what was installed, not by entry alone, or it would write the
        // markers 77 and 78 into the tracker.
        EXPECT_EQ(block.entered, 1);
        EXPECT_EQ(block.callback, nullptr);
        EXPECT_EQ(block.tracker, nullptr);
        EXPECT_EQ(block.installed, 0);
        EXPECT_EQ(block.savedMode, 77);
        EXPECT_EQ(block.savedCallback.params.userValue1, 78);
        EXPECT_EQ(tracker.callback.function, probe::record);
        EXPECT_EQ(tracker.workDone, 5.0);
        EXPECT_EQ(tracker.depth, 1);

        EXPECT_EQ(ostd_progressCallbackBlock_exit(&block), 0);
        EXPECT_EQ(tracker.callback.function, probe::record);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        // The work block was entered inside the outer client, so it has to close before that
        // client leaves scope.
        ostd_progressTrackerBlock_destruct(&work);
    });
}

// A tracker block entered before the thread had a tracker counts no depth,
// so a callback block inside it installs.
TEST(CallbackBlock, InstallsInsideABlockThatFoundNoTracker) {
    onFreshThread([] {
        ostd_progressTrackerBlock untracked;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&untracked, 1.0, nullptr), 0);
        {
            Client client;
            EXPECT_EQ(client.block.installed, 1);
            // The open tracker block is not counted, because it was entered when there was no
            // tracker to count it in.
            EXPECT_EQ(client.tracker().depth, 0);
        }
        EXPECT_EQ(ostd_progressTrackerBlock_destruct(&untracked), 0);
    });
}

// A null callback still creates the tracker and turns on work mode, so totals are kept and an
// extra estimate pass is still asked for; only the notifications are missing.
TEST(CallbackBlock, NullCallbackGivesWorkModeWithoutNotifications) {
    onFreshThread([] {
        ostd_progressCallbackBlock block;
        ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&block, nullptr), 0);
        ostd_progressTracker &tracker = *block.tracker;
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.callback.function, nullptr);
        EXPECT_TRUE(sameParams(tracker.callback.params, {}));
        // Starts at 0 so that the 1 checked below can only have come from the call.
        int32_t need = 0;
        ASSERT_EQ(ostd_progressGetThreadNeedExtraEstimate(&need), 0);
        EXPECT_EQ(need, 1);

        {
            // Installing null over a callback clears the tracker's callback too.
            Client previous;
            ostd_progressCallbackBlock inner;
            ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&inner, nullptr), 0);
            EXPECT_EQ(tracker.callback.function, nullptr);
            EXPECT_TRUE(sameParams(tracker.callback.params, {}));
            ostd_progressTrackerBlock work;
            ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
            // The recorder stays empty although a client with a recording callback is still open
            // further out: the null install replaces that callback and does not fall back to it.
            EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&work, 1.0), 0);
            EXPECT_EQ(ostd_progressTrackerBlock_destruct(&work), 0);
            EXPECT_TRUE(probe::t_recorder.seen.empty());
            // Closed by hand before the surrounding client leaves scope, so the blocks come off in
            // the reverse of their entry order.
            ostd_progressCallbackBlock_destruct(&inner);
        }
        ostd_progressCallbackBlock_destruct(&block);
    });
}

// The live client gives the idle block something to damage. If exit restored its saved fields
// without checking that the block was entered, the client's work mode and callback would be lost.
TEST(CallbackBlock, ExitOfABlockNeverEnteredChangesNothing) {
    onFreshThread([] {
        Client client;
        ostd_progressCallbackBlock idle;
        ASSERT_EQ(ostd_progressCallbackBlock_construct(&idle), 0);
        EXPECT_EQ(ostd_progressCallbackBlock_exit(&idle), 0);
        EXPECT_EQ(ostd_progressCallbackBlock_destruct(&idle), 0);
        EXPECT_EQ(client.tracker().mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(client.tracker().callback.function, probe::record);
    });
}

} // namespace
