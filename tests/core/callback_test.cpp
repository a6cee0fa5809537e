// SPDX-License-Identifier: MIT
// Statuses and exceptions of the client's callable, on their way back
// through the library to the C++ caller.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ostd/progress/adapters/fraction_share.hpp"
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

    // Under C calls the library returns the adapter's status; checkCall()
    // turns it back into the callable's exception.
    resetThread();
    ostd_progressTrackerBlock block;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ostd_progressTrackerBlock_reportEstimate(&block, 2.0);
    EXPECT_THROW(checkCall([&] { return ostd_progressTrackerBlock_reportWork(&block, 1.0); }), CallableError);
    ostd_progressTrackerBlock_destruct(&block);

    // Outside checkCall() the exception has nowhere to outlive its C call:
    // the status alone comes back.
    resetThread();
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ostd_progressTrackerBlock_reportEstimate(&block, 2.0);
    const Status status = ostd_progressTrackerBlock_reportWork(&block, 1.0);
    EXPECT_EQ(status, kStatusCallbackThrew);
    ostd_progressTrackerBlock_destruct(&block);
    try {
        check(status);
        FAIL() << "a negative status was not thrown";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), kStatusCallbackThrew);
    }
}

// Thrown by a callable at its n-th call: an exception must come out of the
// C call during which it was thrown, or of none.
struct Numbered {
    int call;
};

TEST(CallbackException, OfAFailedStartsEndDoesNotReachTheNextOperation) {
    int calls = 0;
    Callback cb{[&](const ostd_progress &) -> Status {
        if (++calls == 1) return -1; // cancels the start; the end notification then throws
        throw Numbered{calls};
    }};
    CallbackScope listening{cb};
    try {
        TrackerScope cancelled;
        FAIL() << "the cancelled start did not throw";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -1);
    }
    EXPECT_EQ(calls, 2);
    try {
        TrackerScope next;
        FAIL() << "the start's throw did not come out";
    } catch (const Numbered &thrown) {
        EXPECT_EQ(thrown.call, 3); // this operation's own start, not the earlier end
    }
}

// A C operation of the client's own, which maps any failure to its status.
Status copyInC(double units) {
    ostd_progressTrackerBlock block;
    Status status = ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
    if (status >= 0) status = ostd_progressTrackerBlock_reportEstimate(&block, units);
    for (double done = 0.0; status >= 0 && done < units; done += 1.0)
        status = ostd_progressTrackerBlock_reportWork(&block, 1.0);
    ostd_progressTrackerBlock_destruct(&block);
    return status < 0 ? -77 : 0;
}

TEST(CallbackException, MappedToAnotherStatusByACOperationDiesWithIt) {
    int calls = 0;
    Callback cb{[&](float value) {
        ++calls;
        if (value > 0.0f && value < 1.0f) throw Numbered{calls};
    }};
    for (const bool throughCheckCall : {true, false}) {
        SCOPED_TRACE(throughCheckCall ? "through checkCall" : "bare");
        CallbackScope listening{cb};
        if (throughCheckCall) {
            try {
                checkCall([] { return copyInC(4.0); });
                FAIL() << "the mapped status was not thrown";
            } catch (const Error &error) {
                EXPECT_EQ(error.status(), -77);
            }
        } else {
            EXPECT_EQ(copyInC(4.0), -77);
        }
        // Nothing stale is left: the next operation's failure is its own.
        const int before = calls;
        try {
            TrackerScope next;
            next.reportEstimate(2.0);
            next.reportWork(1.0);
            FAIL() << "the next operation's throw did not come out";
        } catch (const Numbered &thrown) {
            EXPECT_EQ(thrown.call, before + 2); // after its start
        }
    }
}

TEST(CallbackException, SurvivesAnotherListenerRunInsideTheNotification) {
    int innerCalls = 0;
    Callback outer{[&](float value) {
        if (value == 0.0f) throw Numbered{1};
        // The end notification that follows the failed start runs a short
        // operation under a listener of its own.
        withCallback([&](float) { ++innerCalls; }, [] { TrackerScope nested; });
    }};
    CallbackScope listening{outer};
    EXPECT_THROW(TrackerScope{}, Numbered);
    EXPECT_EQ(innerCalls, 2);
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

// A foreign library's call reports through a FractionShare and sees statuses
// only; the callable's exception waits in the share for finish().
TEST(CallbackException, KeptByABlockShareUntilTheForeignCallHasReturned) {
    Callback thrower{[](float value) {
        if (value > 0.0f && value < 1.0f) throw Numbered{7};
    }};
    CallbackScope listening{thrower};
    TrackerScope work;
    work.reportEstimate(10.0);
    FractionShare share(work, 10.0);
    int reports = 0;
    while (reports < 10 && share.reportFraction(++reports / 10.0) >= 0) {
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(share.status(), kStatusCallbackThrew);
    try {
        share.finish();
        FAIL() << "finish() did not throw";
    } catch (const Numbered &thrown) {
        EXPECT_EQ(thrown.call, 7);
    }
}

} // namespace

namespace {
// Whether a callable's exception comes out of the report it was thrown in
// when that report runs inside another call of this layer, and leaves that
// call nothing: a report inside a C operation run by checkCall(), and one
// inside a notification of another listener.
TEST(CallbackException, OfANestedReportComesOutOfItAndLeavesTheOuterCallClean) {
    Callback throwAtHalf{[](float value) {
        if (value >= 0.5f && value < 1.0f) throw CallableError();
    }};
    struct Case {
        const char *name;
        bool underOuterCall;
    };
    for (const Case c : {Case{"inside checkCall", true}, Case{"on its own", false}}) {
        SCOPED_TRACE(c.name);
        resetThread();
        CallbackScope listening{throwAtHalf};
        int caught = 0;
        const auto operation = [&] {
            TrackerScope work;
            work.reportEstimate(2.0);
            try {
                work.reportWork(1.0); // notifies 0.5: the callable throws
            } catch (const CallableError &) {
                ++caught;
            }
            return Status{0};
        };
        if (c.underOuterCall) {
            // The outer call sees status 0 and must not find the report's
            // exception left in its frame.
            EXPECT_EQ(checkCall(operation), 0);
        } else {
            operation();
        }
        EXPECT_EQ(caught, 1);
        EXPECT_EQ(detail::threadState().frame, nullptr); // every call put its frame back
    }
}

// The count of exceptions in flight that scopes compare at their exit, read
// from the run-time's thread globals, against the run-time's own answer: in
// plain code, in a destructor run by one exception, by a second thrown and
// caught inside that destructor, and on a thread of its own.
struct InFlight {
    std::vector<std::pair<int, int>> seen; // (ours, the run-time's)
    void note() { seen.emplace_back(detail::exceptionsInFlight(), std::uncaught_exceptions()); }
};

struct NotesAtDestruction {
    InFlight &inFlight;
    bool nested;
    ~NotesAtDestruction() {
        inFlight.note();
        if (!nested) return;
        try {
            NotesAtDestruction inner{inFlight, false};
            throw std::runtime_error("second");
        } catch (const std::runtime_error &) {
        }
    }
};

void noteAllDepths(InFlight &inFlight) {
    inFlight.note();
    try {
        NotesAtDestruction outer{inFlight, true};
        throw std::runtime_error("first");
    } catch (const std::runtime_error &) {
        inFlight.note();
    }
}

TEST(ExceptionsInFlight, AreTheRunTimesCountAtEveryDepthAndOnEveryThread) {
    const std::vector<int> expected{0, 1, 2, 0}; // plain, unwinding, a second inside, caught
    InFlight here;
    noteAllDepths(here);
    InFlight there;
    std::thread([&] { noteAllDepths(there); }).join();
    for (const InFlight *inFlight : {&here, &there}) {
        ASSERT_EQ(inFlight->seen.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(inFlight->seen[i].second, expected[i]) << "at " << i;
            EXPECT_EQ(inFlight->seen[i].first, inFlight->seen[i].second) << "at " << i;
        }
    }
}
} // namespace
