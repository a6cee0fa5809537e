// SPDX-License-Identifier: MIT
// What the owner's client hears: a part's work taken as a whole, shares over
// a declared total, the owner relaying while it runs parts itself, steps as
// fine as one thread's, the amount reached exactly, and no estimate pass
// when nobody listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "rollup_support.hpp"

namespace {

using namespace rollup;

// The most the client's value moves in one notification, start and end aside.
float widestStep(const std::vector<float> &values) {
    float widest = 0.0f;
    for (std::size_t i = 1; i + 1 < values.size(); ++i)
        widest = std::max(widest, values[i] - values[i - 1]);
    return widest;
}

// A part's work of two operations in a row, given as one two-pass
// operation: its estimate pass covers both, so the owner hears the part's
// progress as a whole. The part runs on the owner's thread, which relays at
// every notification: at each unit the client has heard the true fraction
// to within one step, never more.
TEST(RollUpShare, TwoOperationsInARowGivenAsOneTwoPassOperation) {
    constexpr int kUnits = 50; // each operation's
    Client client;
    std::vector<float> heardAt; // before each unit of either operation
    std::array<PartLog, 2> logs;
    underClient(client, 10.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 10.0};
        Part part = rollUp.part(1.0);
        EXPECT_TRUE(part.run([&](TrackerScope &) {
            for (PartLog &log : logs)
                countUnits(kUnits, log, [&](int) { heardAt.push_back(client.latest.load()); });
        }));
        rollUp.wait();
    });
    ASSERT_EQ(heardAt.size(), 2u * kUnits); // the work pass only: the estimate pass skips the units
    for (std::size_t unit = 0; unit < heardAt.size(); ++unit) {
        const float truth = static_cast<float>(unit) / (2 * kUnits);
        EXPECT_LE(heardAt[unit], truth + 1e-6f) << "unit " << unit << ": more than was done";
        EXPECT_GE(heardAt[unit], truth - 0.0201f) << "unit " << unit << ": the owner fell behind";
    }
    expectOneSequence(client.values);
    EXPECT_EQ(client.tracker->workDone, 10.0);
    for (const PartLog &log : logs)
        EXPECT_EQ(log.passes, (std::vector<bool>{true, false})) << "each operation's estimate, then its work";
}

// Plain work that runs two operations in a row: the first one's end does not
// count the part in full, the second one's start does not take it back.
TEST(RollUpShare, PlainWorkOfTwoOperationsCountsOnce) {
    Client client;
    std::array<PartLog, 2> logs;
    float betweenOperations = -1.0f;
    underClient(client, 2.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 2.0};
        Part twice = rollUp.part(1.0);
        Part other = rollUp.part(1.0);
        EXPECT_TRUE(twice.run([&] {
            countUnits(100, logs[0]);
            betweenOperations = client.latest.load();
            countUnits(100, logs[1]);
        }));
        EXPECT_FALSE(rollUp.relay());
        EXPECT_LT(client.latest.load(), 0.5f) << "the part counted more than its share";
        std::thread([&] { other.run([] {}); }).join();
        rollUp.wait();
    });
    EXPECT_LT(betweenOperations, 0.5f);
    expectOneSequence(client.values);
    EXPECT_EQ(client.tracker->workDone, 2.0);
}

enum class Declared { nothing, parts, weight };

struct DeclaredCase {
    const char *name;
    Declared declared;
    std::size_t fewestValues; // the client's, start and end included
    float widestStep;
};

void PrintTo(const DeclaredCase &c, std::ostream *out) { *out << c.name; }

class RollUpDeclared : public testing::TestWithParam<DeclaredCase> {};

// An owner that hands out parts as it finds them and runs each at once.
TEST_P(RollUpDeclared, SharesOfPartsHandedOutOneByOne) {
    const DeclaredCase &c = GetParam();
    constexpr int kParts = 100;
    Client client;
    underClient(client, 1000.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 1000.0};
        if (c.declared == Declared::parts) rollUp.expectParts(kParts);
        if (c.declared == Declared::weight) rollUp.expectWeight(kParts * 2.0);
        for (int i = 0; i < kParts; ++i) {
            Part part = rollUp.part(2.0);
            PartLog log;
            EXPECT_TRUE(part.run([&] { countUnits(10, log); }));
        }
        rollUp.wait();
    });
    EXPECT_GE(client.values.size(), c.fewestValues);
    EXPECT_LE(widestStep(client.values), c.widestStep);
    EXPECT_EQ(client.tracker->workDone, 1000.0);
    expectOneSequence(client.values);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollUpDeclared,
    testing::Values(
        // Undeclared: every part handed out is the whole so far; the value
        // climbs to the cap with the first part and waits there.
        DeclaredCase{"nothing_declared", Declared::nothing, 3, 1.0f},
        DeclaredCase{"number_of_parts", Declared::parts, 100, 0.0102f},
        DeclaredCase{"total_weight", Declared::weight, 100, 0.0102f}),
    [](const testing::TestParamInfo<DeclaredCase> &info) { return std::string(info.param.name); });

// The owner's thread runs a part itself: while it does, its client hears
// what the other parts bring, at the part's notifications.
TEST(RollUpShare, TheOwnerRelaysWhileItRunsAPart) {
    Client client;
    PartLog workerLog;
    PartLog ownerLog;
    float heardAtFirstUnit = -1.0f;
    underClient(client, 2.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 2.0};
        Part owners = rollUp.part(1.0);
        std::thread([&, part = rollUp.part(1.0)]() mutable { part.run([&] { countUnits(100, workerLog); }); })
            .join();
        owners.run([&] {
            countUnits(100, ownerLog, [&](int unit) {
                if (unit == 1) heardAtFirstUnit = client.latest.load();
            });
        });
        rollUp.wait();
    });
    EXPECT_GE(heardAtFirstUnit, 0.49f) << "the worker's half was not relayed while the owner worked";
    EXPECT_GE(client.values.size(), 98u);
    expectOneSequence(client.values);
}

// One part a thread, the owner's thread among them, as a parallel loop
// shares its iterations: the client's cancel at 0.3, heard while the owner
// runs its own part, reaches every part within a notification or two. All
// parts keep step with each other (a few units apart at most), so that only
// the owner's relays can tell them of the cancel in time.
TEST(RollUpShare, ACancelHeardWhileTheOwnerWorksStopsEveryPart) {
    constexpr int kWorkers = 3;
    constexpr int kUnits = 400;
    Client client;
    client.answer = [](float value) { return value >= 0.3f && value < 1.0f ? -9 : 0; };
    std::array<PartLog, kWorkers + 1> logs;
    std::array<std::atomic<int>, kWorkers + 1> at{}; // the unit each part has reached
    // Waits while the slowest other part is more than a few units behind,
    // until the roll-up stops; a minute at most.
    const auto keepStep = [&](int self, int unit) {
        at[self].store(unit);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            int slowest = kUnits;
            for (int j = 0; j <= kWorkers; ++j)
                if (j != self) slowest = std::min(slowest, at[j].load());
            if (slowest + 4 >= unit || stopRequested() || std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::yield();
        }
    };
    try {
        underClient(client, 4.0, [&](TrackerScope &block) {
            RollUp rollUp{block, 4.0};
            std::vector<std::thread> workers;
            JoinAll join{workers};
            Part owners = rollUp.part(1.0);
            for (int i = 0; i < kWorkers; ++i)
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    struct Done {
                        std::atomic<int> &at;
                        ~Done() { at.store(kUnits); }
                    } done{at[i]};
                    part.run([&] { countUnits(kUnits, logs[i], [&](int unit) { keepStep(i, unit); }); });
                });
            owners.run([&] { countUnits(kUnits, logs[kWorkers], [&](int unit) { keepStep(kWorkers, unit); }); });
            at[kWorkers].store(kUnits);
            rollUp.wait();
        });
        FAIL() << "the cancel was lost";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -9);
    }
    for (int i = 0; i <= kWorkers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logs[i].thrown, -9);
        EXPECT_LT(logs[i].reports, kUnits * 45 / 100) << "the cancel came late";
    }
}

// One part a thread on four threads: the client hears as many values as
// over one thread's operation (0.0, every hundredth, 1.0).
TEST(RollUpShare, ABarOverARollUpMovesAsFinelyAsOverOneThread) {
    constexpr int kThreads = 4;
    constexpr int kUnits = 2000;
    Client alone;
    PartLog aloneLog;
    {
        Callback<Client &> callback{alone};
        CallbackScope listening{callback};
        countUnits(kUnits, aloneLog);
    }
    Client client;
    std::array<PartLog, kThreads> logs;
    underClient(client, kThreads, [&](TrackerScope &block) {
        RollUp rollUp{block, kThreads};
        std::vector<std::thread> workers;
        for (int i = 0; i < kThreads; ++i)
            workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable { part.run([&] { countUnits(kUnits, logs[i]); }); });
        rollUp.wait();
        for (std::thread &worker : workers)
            worker.join();
    });
    EXPECT_GE(client.values.size() + 1, alone.values.size());
    EXPECT_LE(widestStep(client.values), 0.0102f);
    expectOneSequence(client.values);
}

struct ExactCase {
    const char *name;
    double ownWorkBefore; // the owner's own report ahead of the roll-up
    double amount;
    std::vector<double> weights;
    int units;      // each part's
    bool ownerRuns; // the owner's thread runs the parts one after another, else a thread each
};

void PrintTo(const ExactCase &c, std::ostream *out) { *out << c.name; }

class RollUpExact : public testing::TestWithParam<ExactCase> {};

// However the contributions round, the block ends with exactly the amount.
TEST_P(RollUpExact, TheAmountIsReachedToTheLastBit) {
    const ExactCase &c = GetParam();
    Client client;
    std::vector<PartLog> logs(c.weights.size());
    double total = c.ownWorkBefore + c.amount;
    underClient(client, total, [&](TrackerScope &block) {
        if (c.ownWorkBefore > 0.0) block.reportWork(c.ownWorkBefore);
        RollUp rollUp{block, c.amount};
        std::vector<Part> parts;
        for (double weight : c.weights)
            parts.push_back(rollUp.part(weight));
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (c.ownerRuns) {
                parts[i].run([&] { countUnits(c.units, logs[i]); });
                continue;
            }
            workers.emplace_back([&, i] { parts[i].run([&] { countUnits(c.units, logs[i]); }); });
        }
        rollUp.wait();
        for (std::thread &worker : workers)
            worker.join();
    });
    EXPECT_EQ(client.tracker->workDone, c.ownWorkBefore + c.amount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollUpExact,
    testing::Values(ExactCase{"hundred_over_three_thirds", 0.0, 100.0, {1.0, 1.0, 1.0}, 333, false},
                    ExactCase{"tenth_over_seven", 0.0, 0.1, {0.3, 0.7, 1.1, 1.3, 1.7, 1.9, 2.3}, 97, false},
                    ExactCase{"large_amount_odd_weights", 0.0, 1e9 + 0.3, {1.0 / 3, 2.0 / 7, 5.0 / 11, 0.1}, 211, false},
                    ExactCase{"after_own_work", 5.0, 100.0, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 143, false},
                    ExactCase{"sixteen_parts_of_a_hundredth", 0.0, 16.0, std::vector<double>(16, 0.01), 101, false},
                    // Relayed part by part, these sums of shares round below the amount.
                    ExactCase{"owner_runs_tenths_of_64", 0.0, 64.0, {0.1, 0.2, 0.1 * 3, 0.4, 0.5}, 0, true},
                    ExactCase{"owner_runs_tenths_of_1", 0.0, 1.0, {0.1, 0.2, 0.1 * 3, 0.4, 0.5}, 0, true},
                    ExactCase{"owner_runs_tenths_after_own_work", 3.0, 64.0, {0.1, 0.2, 0.1 * 3, 0.4, 0.5}, 7, true}),
    [](const testing::TestParamInfo<ExactCase> &info) { return std::string(info.param.name); });

// Nobody listens at the owner: the parts run their work without a client,
// with no estimate pass, and a sibling's failure still reaches the work
// that polls.
TEST(RollUpShare, NobodyListeningMeansNoEstimatePass) {
    constexpr int kWorkers = 3;
    std::array<PartLog, kWorkers> logs;
    std::atomic<int> polling{0};
    std::array<Status, kWorkers> heard{};
    try {
        twoPass([&](TrackerScope &block) {
            RollUp rollUp{block, 3.0};
            std::vector<std::thread> workers;
            JoinAll join{workers};
            for (int i = 0; i < kWorkers; ++i)
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    part.run([&] {
                        countUnits(10, logs[i]);
                        ++polling;
                        while (!stopRequested())
                            std::this_thread::yield();
                        heard[i] = stopStatus();
                    });
                });
            while (polling.load() < kWorkers)
                std::this_thread::yield();
            Part failing = rollUp.part(1.0);
            std::thread([&] { failing.run([] { return Status{-4}; }); }).join();
            rollUp.wait();
        });
        FAIL() << "the failure was lost";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -4);
    }
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_EQ(logs[i].passes, (std::vector<bool>{false})) << "part " << i;
        EXPECT_EQ(heard[i], -4) << "part " << i;
    }
}

} // namespace
