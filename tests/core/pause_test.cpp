// SPDX-License-Identifier: MIT
// A client's callback that blocks until resumed holds the operation at its
// next notification, and lets it go on where it stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"

namespace {

using namespace ostd::progress;

class PauseGate {
  public:
    void pause() {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = true;
    }
    void resume() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused_ = false;
        }
        changed_.notify_all();
    }
    void passOrWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = paused_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !paused_; });
        held_ = false;
    }
    void waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    bool held_ = false;
};

TEST(Pause, HoldsTheOperationAtItsNextNotification) {
    constexpr int kPausedAt = 3050; // between two notifications
    PauseGate gate;
    std::atomic<int> reports{0};
    std::atomic<bool> reached{false}, paused{false};
    std::vector<float> values;
    std::thread operation([&] {
        Callback callback{[&](float value) {
            values.push_back(value);
            gate.passOrWait();
        }};
        CallbackScope listening{callback};
        TrackerScope work;
        work.reportEstimate(10000.0); // a notification about every hundred reports
        for (int i = 0; i < 10000; ++i) {
            if (i == kPausedAt) { // Pause is pressed here, while the operation runs on
                reached.store(true);
                while (!paused.load())
                    std::this_thread::yield();
            }
            reports.fetch_add(1);
            work.reportWork(1.0);
        }
    });

    while (!reached.load())
        std::this_thread::yield();
    gate.pause();
    paused.store(true);
    gate.waitUntilHeld();
    const int held = reports.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(reports.load(), held) << "the operation went on while held";
    // Held at the next notification after the pause (the float fraction may
    // take a report more than a hundred to move by the threshold).
    EXPECT_GT(held, kPausedAt);
    EXPECT_LE(held, kPausedAt + 102);
    gate.resume();
    operation.join();

    EXPECT_EQ(reports.load(), 10000);
    EXPECT_EQ(values.back(), 1.0f);
}

} // namespace
