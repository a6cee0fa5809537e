// SPDX-License-Identifier: MIT
// What the roll-up tests share: the owner's client (recording_client.hpp),
// which records every value with the thread it came on; an unmodified
// two-pass operation for the parts that logs what it saw; and a gate that
// holds workers at a point.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ostd/progress/rollup.hpp"
#include "recording_client.hpp"

namespace rollup {

using namespace ostd::progress;

// The owner's client, and the sequence every client is owed.
using recording::Client;
using recording::expectOneSequence;

// What one part's operation saw, written on its worker's thread.
struct PartLog {
    std::thread::id thread;
    std::vector<bool> passes; // estimateOnly of each run of the operation
    double estimate = 0.0;    // the worker tracker's totals at the end of the work pass
    double done = 0.0;
    int reports = 0;              // work reports that returned
    std::optional<Status> thrown; // status of the Error the operation's reports threw
    bool ended = false;           // the operation has left, by return or throw
};

// An unmodified tracked operation: estimates `units`, then reports them one
// at a time, calling `before(i)` ahead of report i.
inline void countUnits(
    int units, PartLog &log, const std::function<void(int)> &before = [](int) {}) {
    struct Ended {
        PartLog &log;
        ~Ended() { log.ended = true; }
    } ended{log};
    log.thread = std::this_thread::get_id();
    try {
        twoPass([&](TrackerScope &block) {
            log.passes.push_back(block.estimateOnly());
            if (block.estimateOnly()) {
                block.reportEstimate(units);
                return;
            }
            for (int i = 0; i < units; ++i) {
                before(i);
                block.reportWork(1.0);
                ++log.reports;
            }
            // A thread with no client may have no tracker at all.
            if (const ostd_progressTracker *tracker = block.native().tracker) {
                log.estimate = tracker->workEstimate;
                log.done = tracker->workDone;
            }
        });
    } catch (const Error &error) {
        log.thrown = error.status();
        throw;
    }
}

// Runs `body(block)` as the owner's two-pass operation of `amount` under the
// client's callback on this thread.
template <class Body> void underClient(Client &client, double amount, Body &&body) {
    Callback<Client &> callback{client};
    CallbackScope listening{callback};
    twoPass([&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(amount);
            return;
        }
        body(block);
    });
}

// Holds workers at a point until it opens; the owner waits for arrivals.
// Waits are bounded so that a fault fails the test instead of hanging it.
class Gate {
  public:
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kPatience, [this] { return open_; })) ADD_FAILURE() << "the gate was never opened";
    }
    void waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kPatience, [&] { return arrived_ >= count; }))
            ADD_FAILURE() << "only " << arrived_ << " of " << count << " workers arrived";
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

  private:
    static constexpr std::chrono::seconds kPatience{60};
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Joins the threads when it goes out of scope, so that work that throws out
// of the scope the threads were started in leaves none running.
class JoinAll {
  public:
    explicit JoinAll(std::vector<std::thread> &threads) noexcept : threads_(threads) {}
    JoinAll(const JoinAll &) = delete;
    JoinAll &operator=(const JoinAll &) = delete;
    ~JoinAll() {
        for (std::thread &thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    std::vector<std::thread> &threads_;
};

} // namespace rollup
