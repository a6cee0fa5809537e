// Statuses and exceptions of the client's callable, on their way back
// through the library to the C++ caller.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tracker_watch.hpp"

namespace {

using namespace ostd::progress;

struct CallableError : std::runtime_error {
    CallableError() : std::runtime_error("thrown by the callable") {}
};

// Reports 100 units against an estimate of 100 in steps of one.
void reportHundred(TrackerScope &work) {
    work.reportEstimate(100.0);
    for (int i = 0; i < 100; ++i)
        work.reportWork(1.0);
}

TEST(CallbackStatus, NegativeStatusIsThrownWithTheCStatus) {
    watch::Recorder recorder;
    Callback cancelAtHalf{[&](const ostd_progress &progress) -> Status {
        recorder(progress);
        return progress.value >= 0.5f && progress.value < 1.0f ? -42 : 0;
    }};
    CallbackScope listening{cancelAtHalf};
    try {
        TrackerScope work;
        reportHundred(work);
        FAIL() << "the cancel did not stop the operation";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -42);
    }
    // Unwinding exited the block: the end notification went out, nothing is left entered.
    EXPECT_EQ(recorder.values.back(), 1.0f);
    EXPECT_EQ(recorder.tracker->depth, 0);

    // The same status through the C interface, unchanged.
    resetThread();
    ostd_progressTrackerBlock block;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ostd_progressTrackerBlock_reportEstimate(&block, 2.0);
    EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&block, 1.0), -42);
    EXPECT_EQ(ostd_progressTrackerBlock_destruct(&block), 0);
    EXPECT_THROW(check(-42), Error);
}

TEST(CallbackStatus, PositiveStatusesAreReturned) {
    Callback answerThree{[](float) { return 3; }};
    CallbackScope listening{answerThree};
    TrackerScope work;
    EXPECT_EQ(work.startStatus(), 3);
    work.reportEstimate(1000.0);
    EXPECT_EQ(work.reportWork(500.0), 3); // sent
    EXPECT_EQ(work.reportWork(1.0), 0);   // below the threshold: no call
    EXPECT_EQ(work.exit(), 0);            // a positive end status is dropped by the library
}

TEST(CallbackException, ComesBackAsItselfFromTheReport) {
    Callback throwAtHalf{[](float value) {
        if (value >= 0.5f && value < 1.0f) throw CallableError();
    }};
    CallbackScope listening{throwAtHalf};
    EXPECT_THROW(
        {
            TrackerScope work;
            reportHundred(work);
        },
        CallableError);

    // Under a C operation the library returns the adapter's status, and
    // check() turns it back into the callable's exception.
    resetThread();
    ostd_progressTrackerBlock block;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ostd_progressTrackerBlock_reportEstimate(&block, 2.0);
    const Status status = ostd_progressTrackerBlock_reportWork(&block, 1.0);
    EXPECT_EQ(status, kStatusCallbackThrew);
    ostd_progressTrackerBlock_destruct(&block);
    EXPECT_THROW(check(status), CallableError);
}

TEST(CallbackException, AtTheStartFailsTheEntryAndLeavesNothingEntered) {
    watch::Recorder recorder;
    Callback throwAtStart{[&](const ostd_progress &progress) {
        recorder(progress);
        if (progress.value == 0.0f) throw CallableError();
    }};
    CallbackScope listening{throwAtStart};
    EXPECT_THROW(TrackerScope{}, CallableError);
    EXPECT_EQ(recorder.values, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(recorder.tracker->depth, 0);
    EXPECT_EQ(recorder.tracker->mode, OSTD_PROGRESS_MODE_WORK);
}

TEST(CallbackException, AtTheEndIsThrownByExitAndDroppedByTheDestructor) {
    Callback throwAtEnd{[](float value) {
        if (value == 1.0f) throw CallableError();
    }};
    CallbackScope listening{throwAtEnd};
    {
        TrackerScope work;
        EXPECT_THROW(work.exit(), CallableError);
        EXPECT_FALSE(work.entered());
    }
    { TrackerScope work; }                            // the destructor cannot throw: the exception is dropped
    EXPECT_THROW(check(kStatusCallbackThrew), Error); // and nothing stale is left to rethrow
}

TEST(CallbackAdapter, TakesStdFunction) {
    std::vector<float> values;
    AnyCallback callback{[&](const ostd_progress &progress) {
        values.push_back(progress.value);
        return 0;
    }};
    CallbackScope listening{callback};
    {
        TrackerScope work;
        work.reportEstimate(4.0);
        work.reportWork(1.0);
    }
    EXPECT_EQ(values, (std::vector<float>{0.0f, 0.25f, 1.0f}));
}

TEST(CallbackAdapter, WithCallbackListensForOneOperation) {
    std::vector<float> values;
    const int result = withCallback([&](float value) { values.push_back(value); },
                                    [] {
                                        TrackerScope work;
                                        return 5;
                                    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(values, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_FALSE(threadNeedsExtraEstimate()); // no longer listening
}

TEST(CallbackAdapter, PassesByANotificationWithoutParams) {
    bool called = false;
    Callback callback{[&](float) { called = true; }};
    CallbackScope listening{callback};
    // A block that switches the mode off sends no start notification, so the
    // params are never handed over, yet its reports count in work mode.
    TrackerScope off{OSTD_PROGRESS_MODE_NONE};
    off.reportEstimate(2.0);
    EXPECT_EQ(off.reportWork(1.0), 0);
    EXPECT_FALSE(called);
}

} // namespace
