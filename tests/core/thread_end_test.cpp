// SPDX-License-Identifier: MIT
// A thread that ends inside the start notification a scope's constructor
// sends, or the end notification its destructor sends (pthread_exit, or a
// cancellation acted on there), unwinds through the C++ layer as it does
// through the library: the process goes on, and the next operation on
// another thread runs whole.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "thread_ending.hpp"

namespace {

using namespace ostd::progress;

using thread_ending::Ending;
enum class Scope { tracker, trackerInMode, estimateThenWork };

struct ThreadRun {
    Ending ending;
    Scope scope;
    float endsAt; // the notification the thread ends in: 0.0 the start, 1.0 the end
    std::atomic<bool> reached{false};
    std::atomic<bool> leftNormally{false};
};

void *runThread(void *argument) {
    ThreadRun &run = *static_cast<ThreadRun *>(argument);
    Callback callback{[&run](float value) {
        if (value != run.endsAt) return;
        run.reached = true;
        thread_ending::endThisThread(run.ending);
    }};
    CallbackScope listening{callback};
    {
        // Entered by its constructor, which sends the start notification,
        // and left by its destructor, which sends the end notification.
        if (run.scope == Scope::tracker) {
            TrackerScope block;
            block.reportEstimate(10.0);
            for (int i = 0; i < 10; ++i) block.reportWork(1.0);
        } else if (run.scope == Scope::trackerInMode) {
            TrackerScope block{OSTD_PROGRESS_MODE_WORK};
            block.reportEstimate(10.0);
            block.reportWork(10.0);
        } else {
            TrackerScope work;
            {
                EstimateScope estimating;
                TrackerScope estimate;
                estimate.reportEstimate(5.0);
            }
            work.reportWork(5.0);
        }
    }
    run.leftNormally = true;
    return nullptr;
}

TEST(ThreadEndInsideAScopesStartOrEnd, UnwindsThroughTheScopeAndLeavesTheProcessWhole) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's no-return handler, run for the cancellation a
    // thread sends itself from inside the callable, reports the callable's
    // own frame as overflowed (its report says a custom unwind may cause
    // that); the exit is the same unwinding, and runs under it.
    const std::vector<Ending> endings = {Ending::exitCall};
#else
    const std::vector<Ending> endings = {Ending::exitCall, Ending::cancellation};
#endif
    for (const Ending ending : endings) {
        for (const Scope scope : {Scope::tracker, Scope::trackerInMode, Scope::estimateThenWork}) {
            for (const float endsAt : {0.0f, 1.0f}) {
                ThreadRun run{ending, scope, endsAt};
                std::thread([&run] { runThread(&run); }).join();
                EXPECT_TRUE(run.reached) << "at " << endsAt;
                EXPECT_FALSE(run.leftNormally) << "the thread went on past its end, at " << endsAt;
            }
        }
    }
    // The process goes on, and an operation on this thread runs whole.
    std::vector<float> values;
    Callback callback{[&](float value) { values.push_back(value); }};
    CallbackScope listening{callback};
    twoPass([](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(4.0);
            return;
        }
        for (int i = 0; i < 4; ++i) block.reportWork(1.0);
    });
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0.0f);
    EXPECT_EQ(values.back(), 1.0f);
}

} // namespace
