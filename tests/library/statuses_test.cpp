// SPDX-License-Identifier: MIT
// Statuses returned by the client's callback come back from the call that
// notified: negative always, positive from entries and reports, while an
// exit drops a non-negative one. A failing end notification still completes
// the exit.
#include <gtest/gtest.h>

#include <string>

#include "../support/progress_probe.hpp"

namespace {

using probe::Client;
using probe::onFreshThread;
using probe::t_recorder;

// Storage for one call under test. Callers value-initialise it with `{}`, which leaves the blocks
// zeroed, so a test can destruct both `general` and `mode` even when the call under test used just
// one of them.
struct Blocks {
    ostd_progressTrackerBlock general;
    ostd_progressTrackerModeBlock mode;
    ostd_progressTrackerModeBlock outer;
};

// `prepare` runs with every notification answered 0; the reply under test
// goes to the first notification `notify` makes.
struct NotifyingCall {
    const char *name;
    bool isEnd; // an end notification drops a non-negative status
    void (*prepare)(Blocks &, ostd_progressTracker &);
    int32_t (*notify)(Blocks &);
};

void PrintTo(const NotifyingCall &c, std::ostream *os) { *os << c.name; }

void enterGeneral(Blocks &b, ostd_progressTracker &) {
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&b.general, 1.0, nullptr), 0);
}
void enterMode(Blocks &b, ostd_progressTracker &) {
    ASSERT_EQ(ostd_progressTrackerModeBlock_constructEnter(&b.mode, OSTD_PROGRESS_MODE_WORK), 0);
}
// Leaves both blocks exited, so the start notification of the entry under test is the first one.
// `outer` gets the tracker's address directly, because entering it through the library would
// notify ahead of the call under test.
void constructOnly(Blocks &b, ostd_progressTracker &tracker) {
    ostd_progressTrackerBlock_construct(&b.general);
    ostd_progressTrackerModeBlock_construct(&b.mode);
    b.outer = {0, &tracker, OSTD_PROGRESS_MODE_WORK, OSTD_PROGRESS_MODE_NONE};
}
void halfDone(Blocks &b, ostd_progressTracker &tracker) {
    enterGeneral(b, tracker);
    // The estimate comes first, so the work has a total to be measured against: 1.0 done out of
    // 2.0 gives the 0.5, which leaves room for a further notification from the call under test.
    ASSERT_EQ(ostd_progressTrackerBlock_reportEstimate(&b.general, 2.0), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&b.general, 1.0), 0); // 0.5 sent
}

// The first six rows are entries and reports, whose positive replies must come back. The last four
// end a block, so their `prepare` has to enter it first.
const NotifyingCall kNotifyingCalls[] = {
    {"trackerBlockEnter", false, constructOnly,
     [](Blocks &b) { return ostd_progressTrackerBlock_enter(&b.general, 1.0, nullptr); }},
    {"trackerBlockEnterMode", false, constructOnly,
     [](Blocks &b) { return ostd_progressTrackerBlock_enterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_WORK, nullptr); }},
    {"trackerBlockEnterModeBlock", false, constructOnly,
     [](Blocks &b) { return ostd_progressTrackerBlock_enterModeBlock(&b.general, 1.0, &b.outer, nullptr); }},
    {"modeBlockEnter", false, constructOnly,
     [](Blocks &b) { return ostd_progressTrackerModeBlock_enter(&b.mode, OSTD_PROGRESS_MODE_WORK); }},
    {"reportWork", false, halfDone, [](Blocks &b) { return ostd_progressTrackerBlock_reportWork(&b.general, 1.0); }},
    {"reportEstimate", false, halfDone,
     [](Blocks &b) { return ostd_progressTrackerBlock_reportEstimate(&b.general, 2.0); }},
    {"trackerBlockExit", true, enterGeneral, [](Blocks &b) { return ostd_progressTrackerBlock_exit(&b.general); }},
    {"trackerBlockDestruct", true, enterGeneral,
     [](Blocks &b) { return ostd_progressTrackerBlock_destruct(&b.general); }},
    {"modeBlockExit", true, enterMode, [](Blocks &b) { return ostd_progressTrackerModeBlock_exit(&b.mode); }},
    {"modeBlockDestruct", true, enterMode, [](Blocks &b) { return ostd_progressTrackerModeBlock_destruct(&b.mode); }},
};

class CallbackStatus : public ::testing::TestWithParam<NotifyingCall> {};

TEST_P(CallbackStatus, ComesBackFromTheCallThatNotified) {
    const NotifyingCall &call = GetParam();
    for (int32_t reply : {-3, 0, 4}) {
        SCOPED_TRACE(reply);
        onFreshThread([&] {
            Client client;
            Blocks blocks{};
            call.prepare(blocks, client.tracker());
            // `prepare` may have notified already: `enterGeneral` has sent its start, while
            // `constructOnly` has sent nothing. Comparing with this count makes the check hold for
            // both.
            const size_t before = t_recorder.seen.size();
            t_recorder.replies = {reply};
            // A reply of 4 is expected as 4 from `reportWork` but as 0 from `trackerBlockExit`; -3
            // is expected as -3 from both.
            const int32_t expected = call.isEnd && reply >= 0 ? 0 : reply;
            EXPECT_EQ(call.notify(blocks), expected);
            EXPECT_EQ(t_recorder.seen.size(), before + 1);
            // Ends whatever the call left entered. After the exit rows the block is already
            // cleared, so this destruct has nothing to undo, and the depth below must be 0 in
            // either case.
            ostd_progressTrackerBlock_destruct(&blocks.general);
            ostd_progressTrackerModeBlock_destruct(&blocks.mode);
            EXPECT_EQ(client.tracker().depth, 0);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallbackStatus, ::testing::ValuesIn(kNotifyingCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// A constructEnter whose start notification fails destructs the block through
// its cleanup, which sends the end notification (1.0) in the same call.
struct ConstructEnter {
    const char *name;
    int32_t (*run)(Blocks &);
    int32_t (*entered)(const Blocks &);
    const ostd_progressTracker *(*tracker)(const Blocks &);
};

void PrintTo(const ConstructEnter &c, std::ostream *os) { *os << c.name; }

int32_t generalEntered(const Blocks &b) { return b.general.entered; }
const ostd_progressTracker *generalTracker(const Blocks &b) { return b.general.tracker; }

const ConstructEnter kConstructEnters[] = {
    {"trackerBlock", [](Blocks &b) { return ostd_progressTrackerBlock_constructEnter(&b.general, 1.0, nullptr); },
     generalEntered, generalTracker},
    {"trackerBlockMode",
     [](Blocks &b) {
         return ostd_progressTrackerBlock_constructEnterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_WORK, nullptr);
     },
     generalEntered, generalTracker},
    {"trackerBlockModeBlock",
     [](Blocks &b) { return ostd_progressTrackerBlock_constructEnterModeBlock(&b.general, 1.0, &b.outer, nullptr); },
     generalEntered, generalTracker},
    {"modeBlock",
     [](Blocks &b) { return ostd_progressTrackerModeBlock_constructEnter(&b.mode, OSTD_PROGRESS_MODE_WORK); },
     [](const Blocks &b) { return b.mode.entered; },
     [](const Blocks &b) -> const ostd_progressTracker * { return b.mode.tracker; }},
};

class ConstructEnterStatus : public ::testing::TestWithParam<ConstructEnter> {
  protected:
    // Runs the constructEnter with the given replies, on a fresh thread.
    template <class Check> void run(std::deque<int32_t> replies, Check check) {
        const ConstructEnter &c = GetParam();
        onFreshThread([&] {
            Client client;
            ostd_progressTracker &tracker = client.tracker();
            Blocks blocks{};
            // Set before the call because the mode-block row takes its tracker from here; the
            // other rows ignore it.
            blocks.outer = {0, &tracker, OSTD_PROGRESS_MODE_WORK, OSTD_PROGRESS_MODE_NONE};
            t_recorder.replies = replies;
            const int32_t status = c.run(blocks);
            // Called before the destructs, so it sees the block and the tracker as the
            // constructEnter left them.
            check(status, blocks, tracker);
            // Changes nothing after a failed start, where the block is already cleared, and closes
            // the level that a positive start left open.
            ostd_progressTrackerBlock_destruct(&blocks.general);
            ostd_progressTrackerModeBlock_destruct(&blocks.mode);
        });
    }
};

TEST_P(ConstructEnterStatus, FailedStartIsUndoneWithTheEndNotification) {
    const ConstructEnter &c = GetParam();
    // The start (0.0) is answered -5, the queue is then empty and the undo's 1.0 is answered 0.
    // The caller still gets -5, not the later 0.
    run({-5}, [&](int32_t status, const Blocks &blocks, const ostd_progressTracker &tracker) {
        EXPECT_EQ(status, -5);
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, 1.0f}));
        EXPECT_EQ(c.entered(blocks), 0);
        EXPECT_EQ(c.tracker(blocks), nullptr);
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
    });
}

TEST_P(ConstructEnterStatus, AFailingEndDuringTheUndoKeepsTheStartFailure) {
    // The replies are used in order: -5 answers the start and -7 the end sent by the undo. The
    // first failure wins, and the level is still taken off.
    run({-5, -7}, [](int32_t status, const Blocks &, const ostd_progressTracker &tracker) {
        EXPECT_EQ(status, -5);
        EXPECT_EQ(t_recorder.seen.size(), 2u);
        EXPECT_EQ(tracker.depth, 0);
    });
}

TEST_P(ConstructEnterStatus, PositiveStartLeavesTheBlockEntered) {
    const ConstructEnter &c = GetParam();
    // 4 is a status, not a failure, so no undo runs: one notification, a block still entered and a
    // depth of 1.
    run({4}, [&](int32_t status, const Blocks &blocks, const ostd_progressTracker &tracker) {
        EXPECT_EQ(status, 4);
        EXPECT_EQ(t_recorder.values(), std::vector<float>{0.0f});
        EXPECT_EQ(c.entered(blocks), 1);
        EXPECT_EQ(c.tracker(blocks), &tracker);
        EXPECT_EQ(tracker.depth, 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Calls, ConstructEnterStatus, ::testing::ValuesIn(kConstructEnters),
                         [](const auto &info) { return std::string(info.param.name); });

// The end notification fails: the exit still completes (one level off, the
// mode found at entry back, the block cleared), so the destruct that every
// scoped caller makes afterwards changes nothing, and the thread goes on.
TEST(FailingEndNotification, TheExitCompletesAndALaterDestructChangesNothing) {
    onFreshThread([] {
        Client client;
        ostd_progressTracker &tracker = client.tracker();
        tracker.mode = 5; // kept and restored as it is
        ostd_progressTrackerBlock block;
        // Entry puts the 5 into `savedMode` and switches the tracker to work mode; the checks
        // after the exit rely on both values.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnterMode(&block, 1.0, OSTD_PROGRESS_MODE_WORK, nullptr), 0);
        ASSERT_EQ(block.savedMode, 5);

        // Queued after the entry, so the -9 meets the end notification and not the start.
        t_recorder.replies = {-9};
        EXPECT_EQ(ostd_progressTrackerBlock_exit(&block), -9);
        ASSERT_EQ(t_recorder.seen.size(), 2u);
        EXPECT_EQ(t_recorder.seen[1].value, 1.0f);
        // The order inside the exit shows here: the level comes off before the client is notified,
        // and the saved mode goes back afterwards. So the callback sees depth 0 with the work
        // mode, while the tracker has 5 once the exit returns.
        EXPECT_EQ(t_recorder.seen[1].depth, 0);
        EXPECT_EQ(t_recorder.seen[1].mode, OSTD_PROGRESS_MODE_WORK);
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(tracker.mode, 5);
        EXPECT_EQ(block.entered, 0);
        EXPECT_EQ(block.tracker, nullptr);

        // With `entered` at 0 the destruct returns 0 and sends nothing, so the count stays at 2
        // and neither depth nor mode is taken back twice.
        EXPECT_EQ(ostd_progressTrackerBlock_destruct(&block), 0);
        EXPECT_EQ(tracker.depth, 0);
        EXPECT_EQ(tracker.mode, 5);
        EXPECT_EQ(t_recorder.seen.size(), 2u);

        // The next operation is the outermost one again.
        tracker.mode = OSTD_PROGRESS_MODE_WORK;
        // Takes no mode argument, so the tracker's own mode, set just above, is the one in force.
        // A depth of 1 afterwards shows that the failed end left no level behind.
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
        EXPECT_EQ(tracker.depth, 1);
        EXPECT_EQ(ostd_progressTrackerBlock_destruct(&block), 0);
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    });
}

} // namespace
