// SPDX-License-Identifier: MIT
// Many threads at once, each a client with its own callback and params,
// each receives exactly its own notifications. Plain two-pass operations
// must send what the same operation sends when it runs alone on one thread;
// under the stress, two-pass operations with nested blocks, resets and
// cancellations run while short-lived threads start and end beside them, and
// every thread runs the model beside the library, so each notification it
// receives is checked against what its own sequence predicts. The trackers of
// threads that end are released (LeakSanitizer checks that in the sanitizer
// build). Built into the ThreadSanitizer leg as well.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/progress_probe.hpp"
#include "differential_session.hpp"

namespace {

using probe::t_recorder;

void twoPassOperation(int steps) {
    int32_t needEstimate = 0;
    ASSERT_EQ(ostd_progressGetThreadNeedExtraEstimate(&needEstimate), 0);
    ASSERT_EQ(needEstimate, 1);
    ostd_progressTrackerEstimateBlock estimate;
    ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&estimate), 0);
    ostd_progressTrackerBlock pass;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&pass, 1.0, nullptr), 0);
    for (int i = 0; i < steps; ++i)
        ostd_progressTrackerBlock_reportWork(&pass, 1.0);
    ostd_progressTrackerBlock_destruct(&pass);
    ostd_progressTrackerEstimateBlock_destruct(&estimate);

    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&pass, 1.0, nullptr), 0);
    for (int i = 0; i < steps; ++i)
        ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&pass, 1.0), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_destruct(&pass), 0);
}

// What the operation of `steps` sends when it runs alone on a thread.
std::vector<float> valuesAlone(int steps) {
    std::vector<float> values;
    probe::onFreshThread([&] {
        probe::Client client;
        twoPassOperation(steps);
        values = t_recorder.values();
    });
    return values;
}

TEST(Threads, EachThreadReceivesExactlyItsOwnSequence) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 3; // each round ends its threads, whose trackers must go
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<float>> alone;
        for (int index = 0; index < kThreads; ++index)
            alone.push_back(valuesAlone(50 + 37 * index + round));
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int index = 0; index < kThreads; ++index) {
            threads.emplace_back([&start, &alone, index, round] {
                const int steps = 50 + 37 * index + round;
                int local = 0;
                const ostd_progressParams mine{index, round, &local};
                start.arrive_and_wait(); // every thread installs and works at the same time
                probe::Client client(probe::recordingCallback(mine.userValue1, mine.userValue2, &local));
                ASSERT_EQ(client.entered, 0);
                twoPassOperation(steps);

                EXPECT_EQ(t_recorder.values(), alone[index]) << "thread " << index;
                for (const probe::Notification &n : t_recorder.seen) {
                    EXPECT_TRUE(probe::sameParams(n.params, mine)) << "thread " << index;
                    EXPECT_EQ(n.tracker, client.block.tracker);
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
    }
}

// ---- Under stress, checked against the model ----------------------------

using differential::CallbackChoice;
using differential::Entry;
using differential::Kind;
using differential::Ref;
using differential::Session;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kOperationsPerWorker = 200;
constexpr int kShortLivedAtLeast = 24;
#else
constexpr int kOperationsPerWorker = 1000;
constexpr int kShortLivedAtLeast = 96;
#endif
constexpr int kWorkers = 40;
constexpr int kOperationsPerShortLived = 3;

struct Totals {
    std::atomic<std::uint64_t> threads{0};
    std::atomic<std::uint64_t> operations{0};
    std::atomic<std::uint64_t> steps{0};
    std::atomic<std::uint64_t> notifications{0};
    std::atomic<int> failures{0};
    std::atomic<int> workersDone{0};
    std::string firstFailure; // written once, by the first failing thread
};

Ref top(const Session &s) { return Ref{Ref::Where::open, s.openCount() - 1}; }

// One two-pass operation: an estimate pass when it is the outermost one,
// then the work pass, with nested blocks and a mode block switching tracking
// off; it stops reporting once the callback cancels.
void modelledOperation(Session &s, std::mt19937 &random, int units) {
    const std::size_t base = s.openCount();
    s.queryNeedExtraEstimate();
    if (s.lastAnswer() == 1) {
        s.enterBlock(Kind::estimate, Entry::constructEnter, 0, {}, 1.0);
        s.enterBlock(Kind::tracker, Entry::enter, 0, {}, 1.0);
        s.queryEstimateOnly();
        for (int i = 0; i < units; ++i)
            s.report(top(s), false, 1.0);
        s.closeTop(true);
        s.closeTop(false);
    }
    s.enterBlock(Kind::tracker, Entry::constructEnter, 0, {}, 1.0);
    const Ref work = top(s);
    bool cancelled = s.lastStatus() < 0;
    for (int i = 0; i < units && !cancelled; ++i) {
        if (random() % 8 == 0) {
            // A nested call: a tracker block inside, and a mode block that
            // switches tracking off with a block that restores it.
            s.enterBlock(Kind::tracker, Entry::enterMode, 2, {}, 1.0);
            s.enterBlock(Kind::mode, Entry::constructEnter, 0, {}, 1.0);
            s.report(work, false, 0.0);
            s.enterBlock(Kind::tracker, Entry::constructEnterModeBlock, 0, top(s), 1.0);
            s.report(top(s), false, 1.0);
            cancelled = s.lastStatus() < 0;
            s.closeTop(true);
            s.closeTop(false);
            s.closeTop(true);
        } else {
            s.report(work, random() % 16 == 0, 1.0);
            cancelled = s.lastStatus() < 0;
        }
    }
    while (s.openCount() > base)
        s.closeTop(random() % 2 == 0);
}

void runThread(Totals &totals, unsigned seed, int operations) {
    std::mt19937 random(seed);
    Session s;
    int ran = 0;
    for (; ran < operations && s.ok(); ++ran) {
        // The client mostly lets its operations run; now and then it cancels.
        const int32_t status = random() % 10 == 0 ? -static_cast<int32_t>(1 + random() % 50) : 0;
        s.callbackStatuses({0, status, 0});
        const model::Params params{static_cast<std::int32_t>(seed), ran, 0x1000u + seed * 16};
        s.enterCallbackBlock(random() % 2 == 0, random() % 4 == 0 ? CallbackChoice::second : CallbackChoice::first,
                             params);
        if (random() % 6 == 0) s.resetThread();
        modelledOperation(s, random, 4 + static_cast<int>(random() % 60));
        if (random() % 3 == 0) modelledOperation(s, random, 1 + static_cast<int>(random() % 20));
        s.closeTop(random() % 2 == 0);
    }
    s.closeAll();
    totals.threads += 1;
    totals.operations += static_cast<std::uint64_t>(ran);
    totals.steps += s.steps();
    totals.notifications += s.notifications();
    if (!s.ok() && totals.failures.fetch_add(1) == 0) totals.firstFailure = s.report();
}

TEST(ThreadStress, EveryThreadGetsExactlyItsOwnNotifications) {
    Totals totals;
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&totals, i] {
            runThread(totals, 1000u + static_cast<unsigned>(i), kOperationsPerWorker);
            totals.workersDone += 1;
        });
    }
    // Threads that start, make their tracker, and end while the others work,
    // four at a time, for as long as any worker runs.
    int shortLived = 0;
    int overlapping = 0;
    while (shortLived < kShortLivedAtLeast || totals.workersDone.load() < kWorkers) {
        overlapping += totals.workersDone.load() < kWorkers ? 4 : 0;
        std::vector<std::thread> batch;
        for (int j = 0; j < 4; ++j, ++shortLived)
            batch.emplace_back(runThread, std::ref(totals), 5000u + static_cast<unsigned>(shortLived),
                               kOperationsPerShortLived);
        for (std::thread &t : batch)
            t.join();
    }
    for (std::thread &t : workers)
        t.join();

    ASSERT_EQ(totals.failures.load(), 0) << totals.firstFailure;
    EXPECT_EQ(totals.threads.load(), static_cast<std::uint64_t>(kWorkers + shortLived));
    EXPECT_GT(overlapping, 0) << "no thread started and ended while the workers ran";
    EXPECT_GT(totals.notifications.load(), totals.operations.load() * 2);
    std::printf("thread stress: %llu threads (%d at once, %d started and ended beside the workers), %llu operations, "
                "%llu steps, %llu notifications checked\n",
                static_cast<unsigned long long>(totals.threads.load()), kWorkers + 4, overlapping,
                static_cast<unsigned long long>(totals.operations.load()),
                static_cast<unsigned long long>(totals.steps.load()),
                static_cast<unsigned long long>(totals.notifications.load()));
}

} // namespace
