// SPDX-License-Identifier: MIT
// The three tracker block types: every way of entering, the modes and depth
// they set, the estimate-only flag, and the start and end notifications of
// the outermost work-mode block.
#include <gtest/gtest.h>

#include <string>

#include "../support/progress_probe.hpp"

namespace {

using probe::Client;
using probe::onFreshThread;
using probe::t_recorder;

// Runs every row of a table of entry functions through the same two parameterized tests, then
// covers nesting and mixed modes in separate tests. A row supplies enter, exit, destruct and state
// functions that work on one bundle of blocks, so the test bodies need not know which block type
// they drive. Trackers belong to a thread, so the scenarios run on fresh threads. A Client gives
// the thread a tracker and a recording callback, and t_recorder holds what that callback received.
// Blocks have to be left in the reverse order of entry, because leaving one puts back the mode it
// found.
struct BlockState {
    int32_t entered;
    ostd_progressTracker *tracker;
    ostd_progressMode savedMode;
    ostd_progressMode mode;
};

// The block types are unrelated structs, so this relies on their sharing field names and copies
// those fields into one comparable form.
template <class Block> BlockState stateOf(const Block &block) {
    return {block.entered, block.tracker, block.savedMode, block.mode};
}

// A row works on one of the first three members. The tests value-initialise the bundle, so without
// a tracker outer has a null tracker and mode 0, which is what the enterModeBlock rows then read.
struct Blocks {
    ostd_progressTrackerBlock general;
    ostd_progressTrackerEstimateBlock estimate;
    ostd_progressTrackerModeBlock mode;
    ostd_progressTrackerModeBlock outer; // what enterModeBlock is given
};

// The lambdas in the table capture nothing, which is what lets them convert to these plain
// function pointers.
struct EntryWay {
    const char *name;
    ostd_progressMode modeInWork; // the block's mode when entered in work mode
    // False for the estimate and mode blocks, whose entry functions take no flag. The tests then
    // leave the flag unchecked.
    bool writesFlag;
    int32_t (*enter)(Blocks &, int32_t *flag);
    int32_t (*exit)(Blocks &);
    int32_t (*destruct)(Blocks &);
    BlockState (*state)(const Blocks &);
};

// These adapters give the calls of the three block types one signature each for exit, destruct and
// state, so a row can store them.
int32_t exitGeneral(Blocks &b) { return ostd_progressTrackerBlock_exit(&b.general); }
int32_t destructGeneral(Blocks &b) { return ostd_progressTrackerBlock_destruct(&b.general); }
BlockState stateGeneral(const Blocks &b) { return stateOf(b.general); }
int32_t exitEstimate(Blocks &b) { return ostd_progressTrackerEstimateBlock_exit(&b.estimate); }
int32_t destructEstimate(Blocks &b) { return ostd_progressTrackerEstimateBlock_destruct(&b.estimate); }
BlockState stateEstimate(const Blocks &b) { return stateOf(b.estimate); }
int32_t exitMode(Blocks &b) { return ostd_progressTrackerModeBlock_exit(&b.mode); }
int32_t destructMode(Blocks &b) { return ostd_progressTrackerModeBlock_destruct(&b.mode); }
BlockState stateMode(const Blocks &b) { return stateOf(b.mode); }

// These fill the last three members of a row and must keep the order exit, destruct, state. Exit
// and destruct have the same type, so swapping them would still compile.
#define GENERAL exitGeneral, destructGeneral, stateGeneral
#define ESTIMATE exitEstimate, destructEstimate, stateEstimate
#define MODE exitMode, destructMode, stateMode

// Blocks are constructed (zeroed) before the plain entries, as a client does.
const EntryWay kEntryWays[] = {
    {"enter", 2, true,
     [](Blocks &b, int32_t *f) {
         ostd_progressTrackerBlock_construct(&b.general);
         // No mode is passed, so the block takes over the mode the tracker is in: 2 when entered
         // in work mode.
         return ostd_progressTrackerBlock_enter(&b.general, 1.0, f);
     },
     GENERAL},
    {"enterModeEstimate", 1, true,
     [](Blocks &b, int32_t *f) {
         ostd_progressTrackerBlock_construct(&b.general);
         return ostd_progressTrackerBlock_enterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, f);
     },
     GENERAL},
    {"enterModeNone", 0, true,
     [](Blocks &b, int32_t *f) {
         ostd_progressTrackerBlock_construct(&b.general);
         return ostd_progressTrackerBlock_enterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_NONE, f);
     },
     GENERAL},
    {"enterModeOther", 5, true,
     [](Blocks &b, int32_t *f) {
         ostd_progressTrackerBlock_construct(&b.general);
         // 5 is none of the named modes. It is stored in block and tracker as given, counts a
         // level, sends no notifications and leaves the flag at 0.
         return ostd_progressTrackerBlock_enterMode(&b.general, 1.0, 5, f);
     },
     GENERAL},
    {"enterModeBlock", 2, true,
     [](Blocks &b, int32_t *f) {
         ostd_progressTrackerBlock_construct(&b.general);
         // The mode comes from outer.savedMode, the one in force before that mode block was
         // entered, and not from outer.mode.
         return ostd_progressTrackerBlock_enterModeBlock(&b.general, 1.0, &b.outer, f);
     },
     GENERAL},
    {"constructEnter", 2, true,
     [](Blocks &b, int32_t *f) { return ostd_progressTrackerBlock_constructEnter(&b.general, 1.0, f); }, GENERAL},
    {"constructEnterModeEstimate", 1, true,
     [](Blocks &b, int32_t *f) {
         return ostd_progressTrackerBlock_constructEnterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, f);
     },
     GENERAL},
    {"constructEnterModeWork", 2, true,
     [](Blocks &b, int32_t *f) {
         return ostd_progressTrackerBlock_constructEnterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_WORK, f);
     },
     GENERAL},
    {"constructEnterModeBlock", 2, true,
     [](Blocks &b, int32_t *f) {
         return ostd_progressTrackerBlock_constructEnterModeBlock(&b.general, 1.0, &b.outer, f);
     },
     GENERAL},
    {"estimateEnter", 1, false,
     [](Blocks &b, int32_t *) {
         ostd_progressTrackerEstimateBlock_construct(&b.estimate);
         return ostd_progressTrackerEstimateBlock_enter(&b.estimate);
     },
     ESTIMATE},
    {"estimateConstructEnter", 1, false,
     [](Blocks &b, int32_t *) { return ostd_progressTrackerEstimateBlock_constructEnter(&b.estimate); }, ESTIMATE},
    {"modeEnterWork", 2, false,
     [](Blocks &b, int32_t *) {
         ostd_progressTrackerModeBlock_construct(&b.mode);
         return ostd_progressTrackerModeBlock_enter(&b.mode, OSTD_PROGRESS_MODE_WORK);
     },
     MODE},
    {"modeConstructEnterNone", 0, false,
     [](Blocks &b, int32_t *) {
         // Mode 0 turns reporting off, yet the block still counts as a level on the tracker.
         return ostd_progressTrackerModeBlock_constructEnter(&b.mode, OSTD_PROGRESS_MODE_NONE);
     },
     MODE},
    {"modeConstructEnterEstimate", 1, false,
     [](Blocks &b, int32_t *) {
         return ostd_progressTrackerModeBlock_constructEnter(&b.mode, OSTD_PROGRESS_MODE_ESTIMATE);
     },
     MODE},
};

void PrintTo(const EntryWay &way, std::ostream *os) { *os << way.name; }

class BlockEntry : public ::testing::TestWithParam<EntryWay> {};

// No callback block was entered on this thread, so there is no tracker to find. The entry still
// marks the block as entered, and both modes stay 0 whatever mode the row asked for:
// enterModeOther passes 5 and reads back 0.
TEST_P(BlockEntry, WithoutATrackerEveryEntrySucceedsAndCountsNothing) {
    const EntryWay &way = GetParam();
    onFreshThread([&] {
        Blocks blocks{};
        // A value no entry writes, so an untouched flag shows up.
        int32_t flag = 7;
        ASSERT_EQ(way.enter(blocks, &flag), 0);
        if (way.writesFlag) {
            EXPECT_EQ(flag, 0);
        }
        const BlockState in = way.state(blocks);
        EXPECT_EQ(in.entered, 1);
        EXPECT_EQ(in.tracker, nullptr);
        EXPECT_EQ(in.savedMode, 0);
        EXPECT_EQ(in.mode, 0);
        EXPECT_EQ(way.exit(blocks), 0);
        EXPECT_EQ(way.state(blocks).entered, 0);
        // Destruct after exit must be harmless, as clients may leave a block early and still
        // destruct it.
        EXPECT_EQ(way.destruct(blocks), 0);
    });
}

// Follows one block through entry, exit and a late destruct on a tracker in work mode. A row with
// modeInWork 2 must give 0.0 on entry and 1.0 on exit, the other rows nothing.
TEST_P(BlockEntry, InWorkModeSetsModeDepthFlagAndNotifiesWhenOutermostWork) {
    const EntryWay &way = GetParam();
    onFreshThread([&] {
        int pointee = 0;
        Client client(probe::recordingCallback(41, 42, &pointee));
        ostd_progressTracker &tracker = client.tracker();
        Blocks blocks{};
        // Filled by hand as if a mode block had been entered in work mode. Its two modes differ,
        // so an entry that took the wrong one would end in mode 0 instead of 2.
        blocks.outer = {0, &tracker, OSTD_PROGRESS_MODE_WORK, OSTD_PROGRESS_MODE_NONE};
        const bool work = way.modeInWork == OSTD_PROGRESS_MODE_WORK;

        int32_t flag = 7;
        ASSERT_EQ(way.enter(blocks, &flag), 0);
        if (way.writesFlag) {
            // The flag tells the caller that just an estimate is wanted: 1 for mode 1, and 0 for
            // modes 0, 2 and 5.
            EXPECT_EQ(flag, way.modeInWork == OSTD_PROGRESS_MODE_ESTIMATE ? 1 : 0);
        }
        const BlockState in = way.state(blocks);
        EXPECT_EQ(in.entered, 1);
        EXPECT_EQ(in.tracker, &tracker);
        EXPECT_EQ(in.savedMode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(in.mode, way.modeInWork);
        EXPECT_EQ(tracker.mode, way.modeInWork);
        EXPECT_EQ(tracker.depth, 1);
        // An assertion that ends the test, because the code below indexes into the list.
        ASSERT_EQ(t_recorder.seen.size(), work ? 1u : 0u);
        if (work) {
            const probe::Notification &start = t_recorder.seen[0];
            EXPECT_EQ(start.value, 0.0f);
            EXPECT_TRUE(probe::sameParams(start.params, {41, 42, &pointee}));
            // The callback gets the tracker's own progress record, not a copy.
            EXPECT_EQ(start.record, &tracker.progress);
            EXPECT_EQ(start.mode, OSTD_PROGRESS_MODE_WORK);
            // The level is counted before the start notification goes out, so the callback already
            // sees depth 1.
            EXPECT_EQ(start.depth, 1);
        }

        EXPECT_EQ(way.exit(blocks), 0);
        const BlockState out = way.state(blocks);
        EXPECT_EQ(out.entered, 0);
        // Exit drops the tracker pointer, so a later exit or destruct has no tracker to act on.
        EXPECT_EQ(out.tracker, nullptr);
        EXPECT_EQ(out.savedMode, OSTD_PROGRESS_MODE_WORK); // kept by exit
        EXPECT_EQ(out.mode, way.modeInWork);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.depth, 0);
        ASSERT_EQ(t_recorder.seen.size(), work ? 2u : 0u);
        if (work) {
            const probe::Notification &end = t_recorder.seen[1];
            EXPECT_EQ(end.value, 1.0f);
            EXPECT_TRUE(probe::sameParams(end.params, {41, 42, &pointee}));
            EXPECT_EQ(end.mode, way.modeInWork); // the tracker still in the block's mode
            // The level is given back before the end notification, so the callback sees depth 0
            // here.
            EXPECT_EQ(end.depth, 0);
        }
        EXPECT_EQ(way.destruct(blocks), 0); // exited already: nothing more
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(t_recorder.seen.size(), work ? 2u : 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, BlockEntry, ::testing::ValuesIn(kEntryWays),
                         [](const auto &info) { return std::string(info.param.name); });

// Depth decides: outer moves it from 0 to 1 and sends 0.0, inner goes to 2 and back to 1 in
// silence, and outer returns it to 0 and sends 1.0.
TEST(Blocks, OnlyTheOutermostWorkBlockNotifies) {
    onFreshThread([] {
        Client client;
        ostd_progressTrackerBlock outer, inner;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&outer, 1.0, nullptr), 0);
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&inner, 1.0, nullptr), 0);
        EXPECT_EQ(client.tracker().depth, 2);
        EXPECT_EQ(t_recorder.values(), std::vector<float>{0.0f});
        ASSERT_EQ(ostd_progressTrackerBlock_destruct(&inner), 0);
        EXPECT_EQ(t_recorder.values(), std::vector<float>{0.0f});
        ASSERT_EQ(ostd_progressTrackerBlock_destruct(&outer), 0);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, 1.0f}));
    });
}

TEST(Blocks, EstimateBlockRunsNestedCodeInEstimateModeSilently) {
    onFreshThread([] {
        Client client;
        ostd_progressTracker &tracker = client.tracker();
        ostd_progressTrackerEstimateBlock estimate;
        ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&estimate), 0);
        ostd_progressTrackerBlock inner;
        int32_t flag = 0;
        // The inner block names no mode and inherits estimate mode from the tracker, which is how
        // nested code learns through its flag that it should just estimate.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&inner, 1.0, &flag), 0);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(inner.mode, OSTD_PROGRESS_MODE_ESTIMATE);
        EXPECT_EQ(tracker.depth, 2);
        // Inner puts back mode 1, then the estimate block puts back mode 2.
        ostd_progressTrackerBlock_destruct(&inner);
        ostd_progressTrackerEstimateBlock_destruct(&estimate);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_TRUE(t_recorder.seen.empty());
    });
}

// A mode block of mode 0 switches tracking off for what it encloses; a block
// entered on it with enterModeBlock switches the outer mode back on.
TEST(Blocks, ModeBlockOffAndEnterModeBlockBackOn) {
    onFreshThread([] {
        Client client;
        ostd_progressTracker &tracker = client.tracker();
        ostd_progressTrackerModeBlock off;
        ASSERT_EQ(ostd_progressTrackerModeBlock_constructEnter(&off, OSTD_PROGRESS_MODE_NONE), 0);

        ostd_progressTrackerBlock silent;
        int32_t flag = 7;
        // Inherits mode 0, so its reports below succeed but leave both totals at 0.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&silent, 1.0, &flag), 0);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(silent.mode, OSTD_PROGRESS_MODE_NONE);
        EXPECT_EQ(tracker.depth, 2);
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&silent, 10.0), 0);
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&silent, 10.0), 0);
        EXPECT_EQ(tracker.workEstimate, 0.0);
        EXPECT_EQ(tracker.workDone, 0.0);
        ostd_progressTrackerBlock_destruct(&silent);

        ostd_progressTrackerBlock restored;
        // Tracker and mode come from the off block: its savedMode 2 becomes the new mode, while
        // the 0 in force now is saved for the exit.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnterModeBlock(&restored, 1.0, &off, &flag), 0);
        EXPECT_EQ(restored.tracker, &tracker);
        EXPECT_EQ(restored.savedMode, OSTD_PROGRESS_MODE_NONE);
        EXPECT_EQ(restored.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.depth, 2);
        EXPECT_TRUE(t_recorder.seen.empty()); // the mode block already holds a level

        // Its own reports are accounted under the mode it found (0): ignored.
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&restored, 10.0), 0);
        EXPECT_EQ(tracker.workEstimate, 0.0);
        // A block entered inside it reports in work mode again.
        ostd_progressTrackerBlock nested;
        // Reports are accounted under savedMode. This block found mode 2, so its reports count,
        // unlike those of restored.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&nested, 1.0, nullptr), 0);
        // With no work done yet, 0 of 10 gives 0.0; the work report then makes it 5 of 10, which
        // gives 0.5.
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&nested, 10.0), 0);
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&nested, 5.0), 0);
        EXPECT_EQ(tracker.workEstimate, 10.0);
        // No start notification was sent, so the first report is compared
        // against -1.0 and carries params never copied: all zero.
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, 0.5f}));
        EXPECT_TRUE(probe::sameParams(t_recorder.seen[0].params, {}));
        ostd_progressTrackerBlock_destruct(&nested);

        ASSERT_EQ(ostd_progressTrackerBlock_destruct(&restored), 0);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_NONE);
        // This brings the depth from 1 to 0, but the block leaving is in mode 0, so no 1.0 is
        // sent.
        ASSERT_EQ(ostd_progressTrackerModeBlock_destruct(&off), 0);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, 0.5f})); // no end notification
    });
}

// The tracker is taken from the mode block passed in, not looked up on the thread. The thread does
// have one here, yet the new block gets null and the tracker's depth stays 0.
TEST(Blocks, EnterModeBlockOnAModeBlockNotEnteredFindsNoTracker) {
    onFreshThread([] {
        Client client;
        ostd_progressTrackerModeBlock idle;
        ostd_progressTrackerModeBlock_construct(&idle);
        ostd_progressTrackerBlock block;
        int32_t flag = 7;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnterModeBlock(&block, 1.0, &idle, &flag), 0);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(block.entered, 1);
        EXPECT_EQ(block.tracker, nullptr);
        EXPECT_EQ(client.tracker().depth, 0);
        ostd_progressTrackerBlock_destruct(&block);
    });
}

// The first entry saves mode 2 and the second overwrites that with the current mode 1, since a
// block has room for one saved mode. The depth goes to 2, and one exit undoes one level.
TEST(Blocks, EnteringAnEnteredBlockCountsAnotherLevel) {
    onFreshThread([] {
        Client client;
        ostd_progressTracker &tracker = client.tracker();
        ostd_progressTrackerBlock block;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnterMode(&block, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, nullptr), 0);
        ASSERT_EQ(ostd_progressTrackerBlock_enter(&block, 1.0, nullptr), 0);
        EXPECT_EQ(tracker.depth, 2);
        EXPECT_EQ(block.savedMode, OSTD_PROGRESS_MODE_ESTIMATE);
        ostd_progressTrackerBlock_exit(&block);
        EXPECT_EQ(tracker.depth, 1);
    });
}

} // namespace
