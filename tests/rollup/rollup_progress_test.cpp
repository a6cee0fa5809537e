// SPDX-License-Identifier: MIT
// Progress rolled up from parts on many threads: the owner's client sees one
// sequence on the owner's thread, and the amounts add up to the weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "rollup_support.hpp"

namespace {

using namespace rollup;

TEST(RollUp, SixteenWorkersOfDifferentWeightsMakeOneSequence) {
    constexpr int kWorkers = 16;
    std::array<PartLog, kWorkers> logs;
    double total = 0.0;
    for (int i = 0; i < kWorkers; ++i)
        total += 50.0 * (i + 1);

    Client client;
    underClient(client, total, [&](TrackerScope &block) {
        RollUp rollUp{block, total};
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i) {
            const int units = 50 * (i + 1);
            workers.emplace_back([&, i, units, part = rollUp.part(units)]() mutable {
                // Halfway, each worker waits until the owner's client has seen
                // a quarter: the wait relays while the parts are running.
                part.run([&] {
                    countUnits(units, logs[i], [&](int unit) {
                        if (unit != units / 2) return;
                        for (int tries = 0; client.latest.load() < 0.25f && tries < 60000; ++tries)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    });
                });
            });
        }
        rollUp.wait();
        for (std::thread &worker : workers)
            worker.join();
    });

    expectOneSequence(client.values);
    EXPECT_TRUE(std::any_of(client.values.begin(), client.values.end(), [](float v) { return v >= 0.25f && v < 0.6f; }))
        << "nothing relayed while the parts ran";
    const std::thread::id owner = std::this_thread::get_id();
    EXPECT_TRUE(std::all_of(client.threads.begin(), client.threads.end(), [&](auto id) { return id == owner; }));
    // The owner's block received exactly the amount.
    EXPECT_EQ(client.tracker->workEstimate, total);
    EXPECT_DOUBLE_EQ(client.tracker->workDone, total);
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE(i);
        // Each part ran as the outermost operation of its own thread: both
        // passes, on its own tracker, with its own weight.
        EXPECT_EQ(logs[i].passes, (std::vector<bool>{true, false}));
        EXPECT_NE(logs[i].thread, owner);
        EXPECT_EQ(logs[i].estimate, 50.0 * (i + 1));
        EXPECT_EQ(logs[i].done, 50.0 * (i + 1));
        EXPECT_FALSE(logs[i].thrown.has_value());
    }
}

// Weights need not add up to the amount: each part's share is its weight
// over the weights handed out, and the block receives the amount in all.
TEST(RollUp, WeightsAreSharesOfTheAmount) {
    Client client;
    std::array<PartLog, 2> logs;
    float afterLight = -1.0f;
    underClient(client, 100.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 100.0};
        Part light = rollUp.part(1.0);
        Part heavy = rollUp.part(3.0);
        std::thread([&] { light.run([&] { countUnits(7, logs[0]); }); }).join();
        EXPECT_FALSE(rollUp.relay());
        afterLight = client.values.back();
        std::thread([&] { heavy.run([&] { countUnits(9, logs[1]); }); }).join();
        EXPECT_TRUE(rollUp.relay());
    });
    // A quarter once the light part has ended, reached in the client's
    // steps, then the rest.
    EXPECT_GE(afterLight, 0.24f);
    EXPECT_LE(afterLight, 0.25f);
    expectOneSequence(client.values);
    EXPECT_GE(client.values[client.values.size() - 2], 0.98f);
    EXPECT_EQ(client.tracker->workDone, 100.0);
}

TEST(RollUp, NegativeWeightsCountAsNothingAndAnEstimatePassIsRefused) {
    Client client;
    bool refused = false;
    std::size_t heardAfterNegative = 0;
    underClient(client, 10.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 10.0};
        Part negative = rollUp.part(-5.0);
        Part real = rollUp.part(1.0);
        EXPECT_EQ(negative.weight(), 0.0);
        std::thread([&] { negative.run([] {}); }).join();
        EXPECT_FALSE(rollUp.relay());
        heardAfterNegative = client.values.size();
        std::thread([&] { real.run([] {}); }).join();
        EXPECT_TRUE(rollUp.relay());
    });
    // The part of weight 0 moved nothing; the other took the block to the amount.
    EXPECT_EQ(heardAfterNegative, 1u);
    expectOneSequence(client.values);
    EXPECT_GE(client.values[client.values.size() - 2], 0.98f);
    Client estimating;
    Callback<Client &> callback{estimating};
    CallbackScope listening{callback};
    twoPass([&](TrackerScope &block) {
        if (!block.estimateOnly()) return;
        try {
            RollUp rollUp{block, 10.0};
        } catch (const std::logic_error &) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

TEST(RollUp, APartThatReportsNothingOrNeverRunsCountsInFull) {
    Client client;
    underClient(client, 30.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 30.0};
        Part silent = rollUp.part(1.0);
        { Part dropped = rollUp.part(1.0); }
        Part moved = rollUp.part(1.0);
        Part target = std::move(moved);
        EXPECT_FALSE(moved.run([] { ADD_FAILURE() << "a moved-from part ran"; }));
        EXPECT_FALSE(rollUp.relay()) << "two parts are still to end";
        EXPECT_TRUE(silent.run([] {}));
        EXPECT_FALSE(silent.run([] { ADD_FAILURE() << "a part ran twice"; }));
        target = Part{}; // assigning over a part that never ran ends it
        rollUp.wait();
    });
    EXPECT_EQ(client.values.back(), 1.0f);
    EXPECT_EQ(client.tracker->workDone, 30.0);
}

// An owner with an event loop relays without blocking until every part ended.
TEST(RollUp, RelayWithoutBlockingUntilEveryPartEnded) {
    constexpr int kWorkers = 4;
    std::array<PartLog, kWorkers> logs;
    Client client;
    Gate halfway; // the parts cannot end before a relay has told they run
    int loops = 0;
    underClient(client, 400.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 400.0};
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i)
            workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                part.run([&] {
                    countUnits(100, logs[i], [&](int unit) {
                        if (unit == 50) halfway.arriveAndWait();
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    });
                });
            });
        while (!rollUp.relay()) {
            if (++loops == 1) halfway.open();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread &worker : workers)
            worker.join();
    });
    EXPECT_GT(loops, 0);
    expectOneSequence(client.values);
    EXPECT_EQ(client.tracker->workDone, 400.0);
}

// A part that spreads its own work: the inner roll-up's wait relays into the
// part's block on its worker, and from there into the owner's.
TEST(RollUp, NestedRollUpsMakeOneSequence) {
    constexpr int kOuter = 3;
    constexpr int kInner = 4;
    std::array<std::array<PartLog, kInner>, kOuter> logs;
    std::array<std::vector<bool>, kOuter> outerPasses;
    Client client;
    underClient(client, kOuter, [&](TrackerScope &block) {
        RollUp rollUp{block, kOuter};
        std::vector<std::thread> workers;
        for (int i = 0; i < kOuter; ++i)
            workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                part.run([&] {
                    twoPass([&](TrackerScope &middle) {
                        outerPasses[i].push_back(middle.estimateOnly());
                        if (middle.estimateOnly()) {
                            middle.reportEstimate(kInner * 100.0);
                            return;
                        }
                        RollUp inner{middle, kInner * 100.0};
                        std::vector<std::thread> innerWorkers;
                        for (int j = 0; j < kInner; ++j)
                            innerWorkers.emplace_back([&, j, innerPart = inner.part(100.0)]() mutable {
                                innerPart.run([&] { countUnits(100, logs[i][j]); });
                            });
                        inner.wait();
                        for (std::thread &worker : innerWorkers)
                            worker.join();
                    });
                });
            });
        rollUp.wait();
        for (std::thread &worker : workers)
            worker.join();
    });
    expectOneSequence(client.values);
    EXPECT_DOUBLE_EQ(client.tracker->workDone, kOuter);
    for (int i = 0; i < kOuter; ++i) {
        EXPECT_EQ(outerPasses[i], (std::vector<bool>{true, false}));
        for (int j = 0; j < kInner; ++j) {
            EXPECT_EQ(logs[i][j].passes, (std::vector<bool>{true, false}));
            EXPECT_EQ(logs[i][j].done, 100.0);
        }
    }
}

} // namespace
