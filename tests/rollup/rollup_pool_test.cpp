// SPDX-License-Identifier: MIT
// Parts run by a pool: threads that run many parts one after another, parts
// still queued when the cancel arrives, and an owner that runs parts itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "rollup_support.hpp"
#include "task_pool.hpp"

namespace {

using namespace rollup;
using testing_pool::Pool;

TEST(RollUpPool, PartsQueuedWhenTheCancelArrivesDoNotRun) {
    constexpr int kParts = 64;
    constexpr int kThreads = 4;
    constexpr int kUnits = 100;
    std::array<PartLog, kParts> logs;
    std::array<int, kParts> reportsAfterOpen{};
    std::atomic<int> workStarted{0};
    std::atomic<int> ranToTheEnd{0};
    std::atomic<int> runsReturned{0};
    Gate halfway;
    Client client;
    client.answer = [](float value) { return value > 0.0f && value < 1.0f ? -3 : 0; };
    {
        Pool pool(kThreads);
        try {
            underClient(client, kParts, [&](TrackerScope &block) {
                RollUp rollUp{block, kParts};
                for (int i = 0; i < kParts; ++i)
                    pool.submit([&, i, part = rollUp.part(1.0)]() mutable {
                        if (part.run([&] {
                                ++workStarted;
                                countUnits(kUnits, logs[i], [&](int unit) {
                                    if (unit == kUnits / 2) halfway.arriveAndWait();
                                    if (unit >= kUnits / 2) ++reportsAfterOpen[i];
                                });
                            }))
                            ++ranToTheEnd;
                        ++runsReturned;
                    });
                // The first four parts are held halfway, sixty are queued.
                halfway.waitForArrivals(kThreads);
                EXPECT_FALSE(rollUp.relay()) << "the client cancels at the first value";
                halfway.open();
                rollUp.wait();
            });
            FAIL() << "the wait did not throw the cancel";
        } catch (const Error &error) {
            EXPECT_EQ(error.status(), -3);
        }
    } // the pool runs what is queued and joins
    EXPECT_EQ(runsReturned.load(), kParts);
    EXPECT_EQ(workStarted.load(), kThreads);
    EXPECT_EQ(ranToTheEnd.load(), 0);
    int stopped = 0;
    for (int i = 0; i < kParts; ++i) {
        if (!logs[i].ended) continue;
        ++stopped;
        EXPECT_EQ(logs[i].thrown, -3);
        EXPECT_LE(reportsAfterOpen[i], 2) << "a notification at every unit";
    }
    EXPECT_EQ(stopped, kThreads);
    EXPECT_EQ(client.values.size(), 3u);
}

// The owner's thread runs every part itself: after each, the owner's client
// hears of it, and the owner's own block is as it left it.
TEST(RollUpPool, TheWaitingThreadRunsThePartsItself) {
    constexpr int kParts = 10;
    std::array<PartLog, kParts> logs;
    std::array<float, kParts> heardBefore{};
    Client client;
    Pool pool(0);
    underClient(client, 10.0 + kParts, [&](TrackerScope &block) {
        // The owner's own share of its block, before and after the parts.
        block.reportWork(5.0);
        RollUp rollUp{block, kParts};
        for (int i = 0; i < kParts; ++i)
            pool.submit([&, i, part = rollUp.part(1.0)]() mutable {
                heardBefore[i] = client.latest.load();
                part.run([&] { countUnits(10, logs[i]); });
            });
        pool.runPending();
        rollUp.wait();
        block.reportWork(5.0);
    });
    // Before each part the client has heard of every earlier one, to within
    // its step; the owner's own reports sit before and after.
    for (int i = 0; i < kParts; ++i) {
        EXPECT_GE(heardBefore[i], static_cast<float>((5.0 + i) / (10.0 + kParts)) - 0.0101f) << "part " << i;
        EXPECT_LE(heardBefore[i], static_cast<float>((5.0 + i) / (10.0 + kParts)) + 0.0001f) << "part " << i;
    }
    expectOneSequence(client.values);
    EXPECT_EQ(client.values[1], 0.25f);
    EXPECT_EQ(client.tracker->workDone, 10.0 + kParts);
    EXPECT_EQ(client.tracker->workEstimate, 10.0 + kParts);
    for (const PartLog &log : logs) {
        EXPECT_EQ(log.thread, std::this_thread::get_id());
        EXPECT_EQ(log.passes, (std::vector<bool>{true, false})) << "the part did not run as the outermost";
        EXPECT_EQ(log.done, 10.0);
    }
}

// A pool of three threads with the owner helping, over two roll-ups in a row:
// threads reused from the first roll-up start the second one clean.
TEST(RollUpPool, ThreadsAndTheOwnerShareThePartsOfSuccessiveRollUps) {
    constexpr int kParts = 24;
    Pool pool(3);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::array<PartLog, kParts> logs;
        Client client;
        underClient(client, kParts * 20.0, [&](TrackerScope &block) {
            RollUp rollUp{block, kParts * 20.0};
            for (int i = 0; i < kParts; ++i)
                pool.submit([&, i, part = rollUp.part(20.0 + i)]() mutable {
                    part.run([&] {
                        countUnits(200, logs[i],
                                   [](int) { std::this_thread::sleep_for(std::chrono::microseconds(5)); });
                    });
                });
            pool.runPending();
            rollUp.wait();
        });
        expectOneSequence(client.values);
        const std::thread::id owner = std::this_thread::get_id();
        EXPECT_TRUE(std::all_of(client.threads.begin(), client.threads.end(), [&](auto id) { return id == owner; }));
        EXPECT_DOUBLE_EQ(client.tracker->workDone, kParts * 20.0);
        for (const PartLog &log : logs) {
            EXPECT_EQ(log.passes, (std::vector<bool>{true, false}));
            EXPECT_EQ(log.estimate, 200.0) << "totals carried over from an earlier part";
            EXPECT_EQ(log.done, 200.0);
        }
    }
}

} // namespace
