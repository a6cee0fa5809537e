// SPDX-License-Identifier: MIT
// What a callable learns from a Notification: the end that follows its own
// cancel, or an exception, is told from a completed end; and whose params a
// notification carries once an inner client has gone.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "tracker_watch.hpp"

namespace {

using namespace ostd::progress;

struct Ends {
    int seen = 0;
    bool cancelled = false;
    bool completed = false;
};

// Records the end notification; cancels with `cancelAt` (negative) at the
// first report at or above `cancelFrom`.
struct EndWatcher {
    Ends *ends;
    float cancelFrom;
    Status cancelAt;

    Status operator()(const Notification &notification) const {
        if (notification.ended()) {
            ++ends->seen;
            ends->cancelled = notification.cancelled();
            ends->completed = notification.completed();
            return 0;
        }
        return notification.value() >= cancelFrom ? cancelAt : 0;
    }
};

// An operation of 100 units for twoPass.
void reportHundred(TrackerScope &block) {
    if (block.estimateOnly()) {
        block.reportEstimate(100.0);
        return;
    }
    for (int i = 0; i < 100; ++i)
        block.reportWork(1.0);
}

TEST(Notification, TellsACancelledEndFromACompletedOne) {
    struct Case {
        const char *name;
        float cancelFrom; // above 1: never cancels
        bool cancelled;
    };
    const Case cases[] = {
        {"completed", 2.0f, false}, {"cancelled at the start", 0.0f, true}, {"cancelled at half", 0.5f, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends;
        Callback watcher{EndWatcher{&ends, c.cancelFrom, -5}};
        CallbackScope listening{watcher};
        try {
            twoPass(reportHundred);
            EXPECT_FALSE(c.cancelled);
        } catch (const Error &error) {
            EXPECT_TRUE(c.cancelled);
            EXPECT_EQ(error.status(), -5);
        }
        EXPECT_EQ(ends.seen, 1);
        EXPECT_EQ(ends.cancelled, c.cancelled);
        EXPECT_EQ(ends.completed, !c.cancelled);

        // The next operation under the same listener completes again.
        ends = Ends{};
        watcher.function().cancelFrom = 2.0f;
        twoPass(reportHundred);
        EXPECT_EQ(ends.seen, 1);
        EXPECT_FALSE(ends.cancelled);
        EXPECT_TRUE(ends.completed);
    }
}

TEST(Notification, AnEndByAnExceptionOfTheOperationIsNotCompleted) {
    Ends ends;
    Callback watcher{EndWatcher{&ends, 2.0f, 0}};
    CallbackScope listening{watcher};
    EXPECT_THROW(twoPass([](TrackerScope &work) {
                     work.reportEstimate(2.0);
                     if (!work.estimateOnly()) throw std::runtime_error("the operation failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(ends.seen, 1);
    EXPECT_FALSE(ends.cancelled); // not the callable's doing
    EXPECT_FALSE(ends.completed);
}

TEST(Notification, ACallableThatThrowsIsCancelledAtTheEnd) {
    Ends ends;
    Callback watcher{[&](const Notification &notification) {
        if (notification.ended()) {
            ends.cancelled = notification.cancelled();
            ends.completed = notification.completed();
        } else if (notification.value() > 0.0f) {
            throw std::runtime_error("stop");
        }
    }};
    CallbackScope listening{watcher};
    EXPECT_THROW(twoPass(reportHundred), std::runtime_error);
    EXPECT_TRUE(ends.cancelled);
    EXPECT_FALSE(ends.completed);
}

// Work run from a destructor while an exception unwinds the stack around it
// (an undo, a log flush) completes when nothing leaves its own scopes, and
// does not when an exception of its own does. The scopes are told the
// exceptions in flight at their entry from those thrown inside them.
TEST(Notification, WorkInADestructorDuringUnwindingTellsItsOwnExceptions) {
    struct Case {
        const char *name;
        bool throwsInside;
        bool completed;
    };
    for (const Case c : {Case{"completes", false, true}, Case{"its own exception", true, false}}) {
        SCOPED_TRACE(c.name);
        Ends ends;
        Callback watcher{EndWatcher{&ends, 2.0f, 0}};
        CallbackScope listening{watcher};
        struct Undo {
            bool throwsInside;
            ~Undo() {
                try {
                    TrackerScope work; // ended by its destructor, as a scope left early is
                    work.reportEstimate(1.0);
                    if (throwsInside) throw std::runtime_error("the undo failed");
                } catch (const std::runtime_error &) {
                }
            }
        };
        try {
            Undo undo{c.throwsInside};
            throw std::logic_error("the operation failed");
        } catch (const std::logic_error &) {
        }
        EXPECT_EQ(ends.seen, 1);
        EXPECT_EQ(ends.completed, c.completed);
    }
}

// Two operations one after another under one listener: each runs from its
// own 0.0 in even steps to 1.0, the second not from the first one's totals.
TEST(Notification, OperationsInARowEachRunFromClearTotals) {
    watch::Recorder recorder;
    Callback<watch::Recorder &> callback{recorder};
    CallbackScope listening{callback};
    const auto fourSteps = [](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(4.0);
            return;
        }
        for (int i = 0; i < 4; ++i)
            block.reportWork(1.0);
    };
    const std::vector<float> expected{0.0f, 0.25f, 0.5f, 0.75f, 0.9999f, 1.0f};
    twoPass(fourSteps);
    EXPECT_EQ(recorder.values, expected);
    recorder.values.clear();
    twoPass(fourSteps);
    EXPECT_EQ(recorder.values, expected);
}

// The outer client's callable reaches its own object through the params,
// even after an inner client's object is gone (ASan sees a dangling one).
TEST(Notification, AfterAnInnerClientLeftTheOuterOneGetsItsOwnParams) {
    struct Client {
        int calls = 0;
    };
    Client outerClient;
    const void *handed = nullptr;
    Callback outer{[&](const ostd_progress &progress) {
        ++outerClient.calls;
        handed = progress.params.userPointer;
    }};
    CallbackScope listening{outer};
    {
        auto inner = std::make_unique<Callback<std::function<void(float)>>>([](float) {});
        CallbackScope innerListening{*inner};
        TrackerScope work;
        EXPECT_EQ(work.exit(), 0);
    }
    // Outermost in mode none: no start of its own, yet its reports count in
    // work mode and reach the outer callable.
    TrackerScope untracked{OSTD_PROGRESS_MODE_NONE};
    untracked.reportEstimate(1.0);
    EXPECT_EQ(outerClient.calls, 1);
    EXPECT_EQ(handed, &outer);
}

} // namespace
