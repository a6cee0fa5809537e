// SPDX-License-Identifier: MIT
// The questions an operation asks about its thread, and the thread reset.
#include <gtest/gtest.h>

#include "../support/progress_probe.hpp"
#include "orbsys.h"

namespace {

using probe::Client;
using probe::onFreshThread;

// Starts at 7, which is neither of the two answers the tests expect (0 and 1), so a query that
// returns 0 without writing its output still fails the caller's comparison.
int32_t needExtraEstimate() {
    int32_t answer = 7;
    EXPECT_EQ(ostd_progressGetThreadNeedExtraEstimate(&answer), 0);
    return answer;
}

int32_t doEstimateOnly() {
    int32_t answer = 7;
    EXPECT_EQ(ostd_progressGetThreadDoEstimateOnly(&answer), 0);
    return answer;
}

TEST(ThreadQueries, ThreadWithoutTrackerAnswersZero) {
    onFreshThread([] {
        EXPECT_EQ(needExtraEstimate(), 0);
        EXPECT_EQ(doEstimateOnly(), 0);
        EXPECT_EQ(ostd_progressResetThread(), 0);
        // Still no tracker: a block entered now finds none.
        ostd_progressTrackerBlock block;
        // The block is a bare local that no construct call has touched, so it goes through
        // constructEnter. Entry succeeds with status 0 even though no tracker is found.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
        EXPECT_EQ(block.tracker, nullptr);
        ostd_progressTrackerBlock_destruct(&block);
    });
}

// One entered block of each kind that finds the tracker.
struct AnyBlock {
    // A test enters one member through its BlockKind and leaves the other two untouched, so enter
    // and exit must come from the same table row.
    ostd_progressTrackerBlock tracker;
    ostd_progressTrackerEstimateBlock estimate;
    ostd_progressTrackerModeBlock mode;
};

// Plain function pointers are enough because the lambdas in the table capture nothing. They drop
// the status of the calls; an entry that had no effect shows as an answer that stays 1.
struct BlockKind {
    const char *name;
    void (*enter)(AnyBlock &);
    void (*exit)(AnyBlock &);
};

const BlockKind kBlockKinds[] = {
    {"tracker", [](AnyBlock &b) { ostd_progressTrackerBlock_constructEnter(&b.tracker, 1.0, nullptr); },
     [](AnyBlock &b) { ostd_progressTrackerBlock_destruct(&b.tracker); }},
    {"estimate", [](AnyBlock &b) { ostd_progressTrackerEstimateBlock_constructEnter(&b.estimate); },
     [](AnyBlock &b) { ostd_progressTrackerEstimateBlock_destruct(&b.estimate); }},
    {"modeNone", [](AnyBlock &b) { ostd_progressTrackerModeBlock_constructEnter(&b.mode, OSTD_PROGRESS_MODE_NONE); },
     [](AnyBlock &b) { ostd_progressTrackerModeBlock_destruct(&b.mode); }},
};

// A fresh thread for each kind keeps one kind's tracker state from reaching the next. The Client's
// own callback block does not count as a block here: the answer is still 1 right after it is made.
TEST(ThreadQueries, NeedExtraEstimateOnlyOutsideEveryBlock) {
    for (const BlockKind &kind : kBlockKinds) {
        SCOPED_TRACE(kind.name);
        onFreshThread([&] {
            Client client;
            EXPECT_EQ(needExtraEstimate(), 1);
            AnyBlock block;
            kind.enter(block);
            EXPECT_EQ(needExtraEstimate(), 0);
            kind.exit(block);
            EXPECT_EQ(needExtraEstimate(), 1);
        });
    }
}

TEST(ThreadQueries, DoEstimateOnlyInsideTheEstimatePass) {
    onFreshThread([] {
        Client client;
        EXPECT_EQ(doEstimateOnly(), 0);
        ostd_progressTrackerEstimateBlock estimate;
        ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&estimate), 0);
        EXPECT_EQ(doEstimateOnly(), 1);
        ostd_progressTrackerBlock inner;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&inner, 1.0, nullptr), 0);
        // The inner block is entered without a mode of its own, so the estimate pass still holds
        // inside it. It is destructed before the estimate block, in reverse order of entry.
        EXPECT_EQ(doEstimateOnly(), 1);
        ostd_progressTrackerBlock_destruct(&inner);
        ostd_progressTrackerEstimateBlock_destruct(&estimate);
        EXPECT_EQ(doEstimateOnly(), 0);
    });
}

TEST(ThreadQueries, ResetClearsTotalsAndKeepsCallbackAndMode) {
    onFreshThread([] {
        Client client;
        ostd_progressTracker &tracker = client.tracker();
        ostd_progressTrackerBlock block;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
        // Non-zero totals, 10 and 5, so that the zeros expected after the reset can only come from
        // the reset.
        ostd_progressTrackerBlock_reportEstimate(&block, 10.0);
        ostd_progressTrackerBlock_reportWork(&block, 5.0);
        // Puts a real allocation in the buffer; without it the null check after the reset would
        // prove nothing.
        ASSERT_EQ(osys_memory_alloc_internal(8, &tracker.levelBuffer), 0);

        EXPECT_EQ(ostd_progressResetThread(), 0);
        EXPECT_EQ(tracker.workDone, 0.0);
        EXPECT_EQ(tracker.workEstimate, 0.0);
        EXPECT_EQ(tracker.progress.value, -1.0f);
        EXPECT_TRUE(probe::sameParams(tracker.progress.params, {}));
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(tracker.levelBuffer, nullptr);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.callback.function, probe::record);
        EXPECT_TRUE(probe::sameParams(tracker.callback.params, client.callback.params));
        EXPECT_EQ(block.entered, 1); // entered blocks stay as they are

        // The block exited after the reset takes the depth below 0 and sends nothing.
        const size_t sent = probe::t_recorder.seen.size();
        EXPECT_EQ(ostd_progressTrackerBlock_destruct(&block), 0);
        EXPECT_EQ(tracker.depth, -1);
        EXPECT_EQ(probe::t_recorder.seen.size(), sent);
    });
}

} // namespace
