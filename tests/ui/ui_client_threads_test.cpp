// SPDX-License-Identifier: MIT
// The UI client across threads: a poller as fast as it can go against a
// worker that notifies as fast as it can, a stop from the UI thread, and one
// client installed on several workers at once. Run under ThreadSanitizer
// too: every byte the two sides share must be read and written atomically.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/ui.hpp"

namespace {

using namespace ostd::progress;

constexpr int kSteps = 50; // each step's report is a notification of its own (steps of 0.02)

// Labels long enough that copying one takes a while: "op N / step K" padded.
std::string stepLabel(int step) { return "step " + std::to_string(step) + " " + std::string(150, '.'); }

// `operations` operations one after another, each under "op N", its steps
// under stepLabel(k). The k-th step's notification carries (k+1)/kSteps.
// `between(n)` runs after operation n.
template <class Between> void runOperations(int operations, Between &&between) {
    std::vector<std::string> labels;
    for (int k = 0; k < kSteps; ++k)
        labels.push_back(stepLabel(k));
    for (int n = 0; n < operations; ++n) {
        const std::string name = "op " + std::to_string(n);
        twoPass(name, [&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(kSteps);
                return;
            }
            for (int k = 0; k < kSteps; ++k) {
                LabelScope step{labels[static_cast<std::size_t>(k)]};
                block.reportWork(1.0);
            }
        });
        between(n);
    }
}
void runOperations(int operations) {
    runOperations(operations, [](int) {});
}

// What one snapshot must hold together: its value is the one that its
// label's step notified, its state the one that value allows.
void expectWhole(const UiSnapshot &shown) {
    const std::string_view label = shown.label();
    ASSERT_EQ(label.substr(0, 3), "op ") << label;
    const std::size_t separator = label.find(" / ");
    if (separator == std::string_view::npos) { // the start or the end of an operation
        ASSERT_TRUE(shown.value() == 0.0f || shown.value() == 1.0f) << shown.value() << " " << label;
        ASSERT_EQ(shown.state(), shown.value() == 0.0f ? UiState::running : UiState::completed);
        return;
    }
    const std::string inner{label.substr(separator + 3)};
    const int step = std::atoi(inner.c_str() + 5);
    ASSERT_EQ(inner, stepLabel(step));
    ASSERT_NEAR(shown.value(), std::min(static_cast<float>(step + 1) / kSteps, 0.9999f), 1e-5f) << label;
    ASSERT_EQ(shown.state(), UiState::running);
}

// A poller that never sleeps sees only whole notifications, generations that
// only rise, and at the end the last notification of all.
TEST(UiClientThreads, AFastPollerSeesOnlyWholeNotifications) {
    constexpr int kOperations = 300;
    constexpr std::uint64_t kPerOperation = kSteps + 2; // start, one per step and the end
    UiClient ui;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> polledUpTo{0};
    std::thread worker([&] {
        Callback<UiClient &> callback{ui};
        CallbackScope listening{callback};
        // Every tenth operation the worker waits until the poller has seen
        // its end, so that the two meet however fast the worker runs.
        runOperations(kOperations, [&](int n) {
            while (n % 10 == 9 && polledUpTo.load() < (n + 1) * kPerOperation)
                std::this_thread::yield();
        });
        done.store(true);
    });

    UiSnapshot shown;
    std::uint64_t fresh = 0, lastGeneration = 0;
    while (!done.load()) {
        if (!ui.poll(shown)) continue;
        ++fresh;
        EXPECT_GT(shown.generation(), lastGeneration);
        const bool rose = shown.generation() > lastGeneration;
        lastGeneration = shown.generation();
        polledUpTo.store(lastGeneration);
        expectWhole(shown);
        if (!rose || ::testing::Test::HasFatalFailure()) { // fail, but join the worker first
            polledUpTo.store(~std::uint64_t{0}); // lets the worker finish
            break;
        }
    }
    worker.join();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    ASSERT_TRUE(ui.poll(shown) || shown.generation() == lastGeneration);
    EXPECT_EQ(shown.state(), UiState::completed);
    EXPECT_EQ(shown.value(), 1.0f);
    EXPECT_EQ(shown.label(), "op " + std::to_string(kOperations - 1));
    EXPECT_EQ(shown.generation(), kOperations * kPerOperation); // none lost with a single worker
    EXPECT_GE(fresh, static_cast<std::uint64_t>(kOperations / 10));
}

// The Cancel button: a request from the UI thread ends work that would
// otherwise run for a very long time, through the work's own error path.
TEST(UiClientThreads, AStopFromTheUiThreadEndsTheWork) {
    UiClient ui;
    Status caught = 0;
    long reports = 0;
    std::thread worker([&] {
        Callback<UiClient &> callback{ui};
        CallbackScope listening{callback};
        try {
            twoPass("endless", [&](TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1e8);
                    return;
                }
                for (long i = 0; i < 200000000L; ++i) { // twice the estimate: only a stop ends it early
                    block.reportWork(1.0);
                    ++reports;
                }
            });
        } catch (const Error &error) {
            caught = error.status();
        }
    });
    // The UI's timer: wait until the work shows as running, then cancel.
    UiSnapshot shown;
    while (!(ui.poll(shown), shown.state() == UiState::running || shown.ended()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ui.requestStop();
    worker.join();

    EXPECT_EQ(caught, kStatusCancelled);
    EXPECT_LT(reports, 100000000L); // stopped at a notification, long before the estimate ran out
    ASSERT_TRUE(ui.poll(shown));
    EXPECT_EQ(shown.state(), UiState::cancelled);
    EXPECT_EQ(shown.value(), 1.0f);
    EXPECT_EQ(shown.label(), "endless");
}

// One client on several workers at once: each notification's copy stays
// whole, and since ends are never dropped the last snapshot is an end.
TEST(UiClientThreads, SeveralWorkersAtOnceStaySafe) {
    constexpr int kWorkers = 4;
    UiClient ui;
    std::atomic<int> running{kWorkers};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            Callback<UiClient &> callback{ui};
            CallbackScope listening{callback};
            runOperations(60);
            running.fetch_sub(1);
        });
    }
    UiSnapshot shown;
    std::uint64_t lastGeneration = 0;
    while (running.load() != 0) {
        if (!ui.poll(shown)) continue;
        EXPECT_GT(shown.generation(), lastGeneration);
        const bool rose = shown.generation() > lastGeneration;
        lastGeneration = shown.generation();
        expectWhole(shown);
        if (!rose || ::testing::Test::HasFatalFailure()) break; // fail, but join the workers first
    }
    for (std::thread &worker : workers)
        worker.join();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ui.poll(shown);
    EXPECT_EQ(shown.state(), UiState::completed);
    EXPECT_EQ(shown.value(), 1.0f);
    // Every start and end landed; some steps may have been dropped.
    EXPECT_GE(shown.generation(), static_cast<std::uint64_t>(kWorkers) * 60 * 2);
    EXPECT_LE(shown.generation(), static_cast<std::uint64_t>(kWorkers) * 60 * (kSteps + 2));
}

} // namespace
