// SPDX-License-Identifier: MIT
// Qt's own progress taken in: a QFuture's progress, from a QPromise task or a
// QFutureInterface, reported as a share of a tracked operation; the client's
// cancel cancelling the future; the task's exception coming back.
#include <gtest/gtest.h>

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QException>
#include <QtCore/QFuture>
#include <QtCore/QFutureInterface>
#include <QtCore/QPromise>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/adapters/qt.hpp"
#include "recording_client.hpp"

namespace {

using namespace ostd::progress;

constexpr int kRange = 200;

// A QPromise task that reports kRange steps, stopping early when cancelled;
// `reached` is the last value it reported.
QFuture<void> promiseTask(std::atomic<int> &reached, std::atomic<bool> &sawCancel) {
    return QtConcurrent::run([&reached, &sawCancel](QPromise<void> &promise) {
        promise.setProgressRange(0, kRange);
        for (int i = 1; i <= kRange; ++i) {
            if (promise.isCanceled()) {
                sawCancel.store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            promise.setProgressValue(i);
            reached.store(i);
        }
    });
}

// What every client is owed (recording_client.hpp), with at least one value
// between the start and the end, and steps a hair under 0.01 let through.
void expectOwedSequence(const std::vector<float> &values) {
    recording::expectOneSequence(values, {.fewest = 3, .smallestStep = 0.0099f});
}

TEST(QtFollowFuture, TakesAPromisesProgressAsTheOperations) {
    std::vector<float> values;
    Callback recorder{[&](float value) { values.push_back(value); }};
    CallbackScope listening{recorder};
    std::atomic<int> reached{0};
    std::atomic<bool> sawCancel{false};
    twoPass([&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(1.0);
            return;
        }
        qt::followFuture(block, promiseTask(reached, sawCancel), 1.0, std::chrono::milliseconds(2));
    });
    expectOwedSequence(values);
    EXPECT_GT(values.size(), 10u); // followed as it went, not only at the end
    EXPECT_EQ(reached.load(), kRange);
}

// Two futures one after another, each half of the operation: the first
// ends at one half, the second goes on from there.
TEST(QtFollowFuture, ReportsAShareOfTheBlock) {
    std::vector<float> values;
    Callback recorder{[&](float value) { values.push_back(value); }};
    CallbackScope listening{recorder};
    std::atomic<int> reached{0};
    std::atomic<bool> sawCancel{false};
    std::size_t afterFirst = 0;
    twoPass([&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(1.0);
            return;
        }
        qt::followFuture(block, promiseTask(reached, sawCancel), 0.5, std::chrono::milliseconds(2));
        afterFirst = values.size();
        qt::followFuture(block, promiseTask(reached, sawCancel), 0.5, std::chrono::milliseconds(2));
    });
    expectOwedSequence(values);
    ASSERT_GT(afterFirst, 2u);
    EXPECT_NEAR(values[afterFirst - 1], 0.5f, 0.011f);
    EXPECT_GT(values.size(), afterFirst + 5);
}

// The older interface: a QFutureInterface fed from a thread of one's own.
TEST(QtFollowFuture, TakesAFutureInterfacesProgress) {
    std::vector<float> values;
    Callback recorder{[&](float value) { values.push_back(value); }};
    CallbackScope listening{recorder};
    twoPass([&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(1.0);
            return;
        }
        QFutureInterface<void> source;
        source.reportStarted();
        source.setProgressRange(100, 100 + kRange); // a range that does not start at 0
        std::thread feeder([&source] {
            for (int i = 1; i <= kRange; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                source.setProgressValue(100 + i);
            }
            source.reportFinished();
        });
        qt::followFuture(block, source.future(), 1.0, std::chrono::milliseconds(2));
        feeder.join();
    });
    expectOwedSequence(values);
    EXPECT_GT(values.size(), 10u);
}

// The client's cancel cancels the future; the promise's task sees it and
// ends early, and the status comes out of the operation.
TEST(QtFollowFuture, TheClientsCancelCancelsTheFuture) {
    Callback cancelling{[](float value) { return value >= 0.25f && value < 1.0f ? -4 : 0; }};
    CallbackScope listening{cancelling};
    std::atomic<int> reached{0};
    std::atomic<bool> sawCancel{false};
    QFuture<void> future;
    Status caught = 0;
    try {
        twoPass([&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return;
            }
            future = promiseTask(reached, sawCancel);
            qt::followFuture(block, future, 1.0, std::chrono::milliseconds(2));
        });
    } catch (const Error &error) {
        caught = error.status();
    }
    EXPECT_EQ(caught, -4);
    EXPECT_TRUE(future.isCanceled());
    EXPECT_TRUE(future.isFinished()); // waited for before the throw
    EXPECT_TRUE(sawCancel.load());
    EXPECT_LT(reached.load(), kRange);
}

// The future is cancelled by someone else while its progress is taken in
// (Qt code cancelling its own task): its work was not done, so the call
// ends with the stop's Error once the task has ended, and the client hears
// an end that is not a completion, never the rest of the share.
TEST(QtFollowFuture, AFutureCancelledElsewhereIsNoCompletion) {
    std::vector<float> values;
    bool completed = true;
    Callback recorder{[&](const Notification &n) {
        values.push_back(n.value());
        if (n.ended()) completed = n.completed();
    }};
    CallbackScope listening{recorder};
    std::atomic<int> reached{0};
    std::atomic<bool> sawCancel{false};
    QFuture<void> future = promiseTask(reached, sawCancel);
    std::thread canceller([&] {
        while (reached.load() < kRange / 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        future.cancel();
    });
    Status caught = 0;
    try {
        twoPass([&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(2.0);
                return;
            }
            qt::followFuture(block, future, 1.0, std::chrono::milliseconds(2));
            block.reportWork(1.0); // not reached: the first half was not done
        });
    } catch (const Error &error) {
        caught = error.status();
    }
    canceller.join();
    EXPECT_EQ(caught, kStatusCancelled);
    EXPECT_TRUE(future.isFinished());
    EXPECT_TRUE(sawCancel.load());
    EXPECT_FALSE(completed);
    ASSERT_GE(values.size(), 2u);
    EXPECT_LT(values[values.size() - 2], 0.5f); // the share was never reported whole
}

// The task's exception comes out as QtConcurrent keeps it, and the client
// hears an end that is not a completion.
TEST(QtFollowFuture, TheTasksExceptionComesOut) {
    bool completed = true;
    Callback watcher{[&](const Notification &n) {
        if (n.ended()) completed = n.completed();
    }};
    CallbackScope listening{watcher};
    bool threw = false;
    try {
        twoPass([&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return;
            }
            qt::followFuture(block, QtConcurrent::run([](QPromise<void> &promise) {
                                 promise.setProgressRange(0, 10);
                                 promise.setProgressValue(5);
                                 throw std::runtime_error("read error");
                             }),
                             1.0, std::chrono::milliseconds(1));
        });
    } catch (const QUnhandledException &unhandled) {
        try {
            std::rethrow_exception(unhandled.exception());
        } catch (const std::runtime_error &error) {
            threw = std::string(error.what()) == "read error";
        }
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(completed);
}

} // namespace
