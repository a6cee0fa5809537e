// SPDX-License-Identifier: MIT
// However a nesting of scopes is left, by an exception or by an early
// return, the thread's tracker is left exactly as the scopes found it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "tracker_watch.hpp"

namespace {

using namespace ostd::progress;

// A type of its own, so that EXPECT_THROW accepts the exception thrown here and fails on some
// other std::runtime_error.
struct Thrown : std::runtime_error {
    Thrown() : std::runtime_error("left the innermost scope") {}
};

enum class Leave { Throw, Return };

// True for an early return; throws for Leave::Throw.
bool leaving(Leave how) {
    // There is no false result: whichever way is chosen, a nesting is left before its own exit()
    // calls, so the destructors, innermost scope first, have to restore the tracker.
    if (how == Leave::Throw) throw Thrown();
    return true;
}

void tracker(Leave how) {
    TrackerScope work;
    // Left at 4 of 10 units, so the end notification has to come from the destructor and not from
    // finished work.
    work.reportEstimate(10.0);
    work.reportWork(4.0);
    if (leaving(how)) return;
    work.exit();
}

void trackerInTracker(Leave how) {
    TrackerScope outer;
    TrackerScope inner;
    EXPECT_FALSE(inner.estimateOnly());
    if (leaving(how)) return;
    inner.exit();
    outer.exit();
}

void estimatePass(Leave how) {
    EstimateScope estimating;
    TrackerScope estimate;
    EXPECT_TRUE(estimate.estimateOnly());
    // In an estimate pass reported work adds to the estimate, one reason why the test leaves
    // workEstimate out of its comparison.
    estimate.reportWork(3.0);
    if (leaving(how)) return;
    estimate.exit();
    estimating.exit();
}

void modeNoneThenOuterMode(Leave how) {
    ModeScope off{OSTD_PROGRESS_MODE_NONE};
    TrackerScope ignored;
    // Built from the ModeScope itself and not from a mode constant, while a tracker that ran under
    // mode none is still open between the two.
    TrackerScope restored{off};
    if (leaving(how)) return;
    restored.exit();
    ignored.exit();
    off.exit();
}

void workInsideEstimate(Leave how) {
    EstimateScope estimating;
    // The innermost mode wins: a tracker opened here does real work although an estimate scope
    // surrounds it.
    ModeScope working{OSTD_PROGRESS_MODE_WORK};
    TrackerScope work;
    EXPECT_FALSE(work.estimateOnly());
    if (leaving(how)) return;
    work.exit();
}

void innerCallbackScope(Leave how) {
    // Lives on this function's stack, so a pointer to it left in the tracker would dangle after
    // the return; the comparison of snapshots would show it.
    Callback other{[](float) {}};
    CallbackScope listening{other};
    TrackerScope work;
    if (leaving(how)) return;
    work.exit();
}

struct Nesting {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    void (*run)(Leave);
    bool startsWork; // at depth 0, sends the start and end notifications to the recorder
};

// A new nesting needs just a row here. Six rows, two ways of leaving and two positions make 24
// tests.
const Nesting kNestings[] = {
    {"Tracker", tracker, true},
    {"TrackerInTracker", trackerInTracker, true},
    {"EstimatePass", estimatePass, false},
    {"ModeNoneThenOuterMode", modeNoneThenOuterMode, false},
    {"WorkInsideEstimate", workInsideEstimate, false},
    {"InnerCallbackScope", innerCallbackScope, false},
};

// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the types they print.
void PrintTo(const Nesting &nesting, std::ostream *out) { *out << nesting.name; }
void PrintTo(Leave how, std::ostream *out) { *out << (how == Leave::Throw ? "throw" : "return"); }

// The order of the tuple must match the generators given to testing::Combine and the bindings in
// the test and in caseName.
class LeavingScopes : public testing::TestWithParam<std::tuple<Nesting, Leave, bool>> {};

TEST_P(LeavingScopes, LeaveTheTrackerAsTheyFoundIt) {
    const auto [nesting, how, insideWork] = GetParam();
    watch::Recorder recorder;
    Callback<watch::Recorder &> callback{recorder};
    CallbackScope listening{callback};
    const ostd_progressTracker *tracker = watch::findTracker(callback);
    ASSERT_NE(tracker, nullptr);

    // Inside running work the nesting sits one level down and sends nothing
    // of its own: the enclosing block owns the start and the end.
    std::optional<TrackerScope> enclosing;
    // Must come before the snapshot, so that the enclosing block's own depth and start belong to
    // the state the nesting has to restore.
    if (insideWork) enclosing.emplace();
    const watch::Snapshot before = watch::snapshot(tracker);
    // Drops the 0.0 that the enclosing block's start has sent; what is recorded from here on comes
    // from the nesting.
    recorder.values.clear();

    if (how == Leave::Throw) {
        EXPECT_THROW(nesting.run(how), Thrown);
    } else {
        nesting.run(how);
    }

    watch::Snapshot after = watch::snapshot(tracker);
    // Reports stay counted; everything else is restored.
    after.workDone = before.workDone;
    after.workEstimate = before.workEstimate;
    // Work reported inside a running block may move its fraction for good; at the top the value
    // too must be as it was found.
    if (insideWork) after.value = before.value;
    EXPECT_EQ(after, before);
    // The size is tested first, so front() and back() are not called on an empty vector. A lone
    // report does not count as a pair.
    const bool sentStartAndEnd =
        recorder.values.size() >= 2 && recorder.values.front() == 0.0f && recorder.values.back() == 1.0f;
    EXPECT_EQ(sentStartAndEnd, nesting.startsWork && !insideWork);
    if (!nesting.startsWork || insideWork) {
        EXPECT_LE(recorder.values.size(), 1u); // at most a report
    }
}

std::string caseName(const testing::TestParamInfo<LeavingScopes::ParamType> &info) {
    const auto &[nesting, how, insideWork] = info.param;
    // For example "Tracker_Throw_AtTop" or "EstimatePass_Return_InsideWork".
    return std::string(nesting.name) + (how == Leave::Throw ? "_Throw" : "_Return") +
           (insideWork ? "_InsideWork" : "_AtTop");
}

INSTANTIATE_TEST_SUITE_P(Nestings, LeavingScopes,
                         testing::Combine(testing::ValuesIn(kNestings), testing::Values(Leave::Throw, Leave::Return),
                                          testing::Bool()),
                         caseName);

TEST(CallbackScopeTest, ThrowRestoresTheOuterCallbackAndMode) {
    watch::Recorder outerRecorder;
    Callback<watch::Recorder &> outer{outerRecorder};
    CallbackScope listening{outer};
    const ostd_progressTracker *tracker = watch::findTracker(outer);
    const watch::Snapshot before = watch::snapshot(tracker);

    watch::Recorder innerRecorder;
    // Unwinding destroys the tracker scope first, then the callback scope, then the callback: the
    // end still reaches the inner recorder, and the outer callback is back before the inner one
    // dies.
    EXPECT_THROW(
        {
            Callback<watch::Recorder &> inner{innerRecorder};
            CallbackScope innerListening{inner};
            TrackerScope work;
            EXPECT_EQ(tracker->callback.params.userPointer, &inner);
            throw Thrown();
        },
        Thrown);

    // Nothing was reported, so only the start and the end are there; the end was sent while the
    // exception was passing.
    EXPECT_EQ(innerRecorder.values, (std::vector<float>{0.0f, 1.0f}));
    const watch::Snapshot after = watch::snapshot(tracker);
    EXPECT_EQ(after.mode, OSTD_PROGRESS_MODE_WORK);
    EXPECT_EQ(after.depth, 0);
    EXPECT_EQ(after.function, before.function);
    EXPECT_EQ(after.userPointer, &outer);
    // At depth 0 with a listener, the next twoPass again needs its estimate run.
    EXPECT_TRUE(after.needExtraEstimate);

    // The next work is heard by the outer callback again.
    outerRecorder.values.clear();
    { TrackerScope work; }
    EXPECT_EQ(outerRecorder.values, (std::vector<float>{0.0f, 1.0f}));
}

TEST(CallbackScopeTest, ExitByThrowRestoresWhatWasThereBefore) {
    watch::Recorder recorder;
    Callback<watch::Recorder &> callback{recorder};
    // Declared outside the block that throws, because it is set inside it and read after the
    // scopes are gone.
    const ostd_progressTracker *tracker = nullptr;
    EXPECT_THROW(
        {
            CallbackScope listening{callback};
            tracker = watch::findTracker(callback);
            TrackerScope work;
            throw Thrown();
        },
        Thrown);
    ASSERT_NE(tracker, nullptr);
    // This thread had no callback before: none is left installed.
    EXPECT_EQ(tracker->callback.function, nullptr);
    // Unlike the test above, where an outer listener keeps the thread in work mode.
    EXPECT_EQ(tracker->mode, OSTD_PROGRESS_MODE_NONE);
    EXPECT_EQ(tracker->depth, 0);
    // Without a listener twoPass runs its operation once, with no estimate pass.
    EXPECT_FALSE(threadNeedsExtraEstimate());
}

} // namespace
