// SPDX-License-Identifier: MIT
// progress::omp::parallelFor against the compiler's OpenMP: every schedule,
// every index once, one sequence on the calling thread, the block's exact
// amount, the calling thread relaying while the others work, and a stop
// reaching every thread. The suite runs once with OpenMP's cancellation off
// and once with it on (OMP_CANCELLATION).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "loop_client.hpp"
#include "ostd/progress/openmp.hpp"
#include "ostd/progress/rollup.hpp"

namespace {

using namespace loops;

TEST(OpenMpLoop, CancellationAsTheEnvironmentSays) {
    const char *asked = std::getenv("OMP_CANCELLATION");
    ASSERT_NE(asked, nullptr) << "run through ctest, which sets OMP_CANCELLATION";
    EXPECT_EQ(omp_get_cancellation() != 0, std::strcmp(asked, "true") == 0);
}

struct Shape {
    const char *name;
    OmpSchedule schedule;
    int size;
    int threads;
};

TEST(OpenMpLoop, EverySchedule) {
    const Shape shapes[] = {
        {"static", {omp_sched_static, 0}, 100000, 4},
        {"static 7", {omp_sched_static, 7}, 100000, 4},
        {"dynamic", {omp_sched_dynamic, 0}, 100000, 4},
        {"dynamic 64", {omp_sched_dynamic, 64}, 100000, 4},
        {"guided", {omp_sched_guided, 0}, 100000, 4},
        {"guided 16", {omp_sched_guided, 16}, 100000, 4},
        {"auto", {omp_sched_auto, 0}, 100000, 4},
        {"static, 1 thread", {omp_sched_static, 0}, 100000, 1},
        {"dynamic, as many threads as OpenMP takes", {omp_sched_dynamic, 0}, 100000, 0},
        {"dynamic, 48 threads", {omp_sched_dynamic, 8}, 100000, 48},
        {"empty", {omp_sched_dynamic, 0}, 0, 0},
        {"one", {omp_sched_static, 0}, 1, 0},
        {"three on 8", {omp_sched_guided, 0}, 3, 8},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        Client client;
        Visits visits(static_cast<std::size_t>(shape.size));
        // A team of a new size starts its threads on the calling thread,
        // which relays nothing meanwhile: start it beforehand.
#pragma omp parallel num_threads(shape.threads > 0 ? shape.threads : omp_get_max_threads())
        {}
        omp_sched_t kindBefore;
        int chunkBefore;
        omp_get_schedule(&kindBefore, &chunkBefore);
        underClient(client, [&] {
            ompParallelFor(
                0, shape.size,
                [&](int i) {
                    spin(500); // long enough a loop to be heard often
                    visits.visit(static_cast<std::size_t>(i));
                },
                shape.schedule, shape.threads);
        });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, shape.size);
        // An oversubscribed team starves the calling thread: not heard often.
        if (shape.size >= 100000 && shape.threads > 0 && shape.threads <= 4) {
            EXPECT_GE(client.values.size(), 5u) << "the client heard too little";
        }
        omp_sched_t kindAfter;
        int chunkAfter;
        omp_get_schedule(&kindAfter, &chunkAfter);
        EXPECT_EQ(kindAfter, kindBefore) << "the caller's runtime schedule was not put back";
        EXPECT_EQ(chunkAfter, chunkBefore);
    }
}

// Thread 0 has almost nothing to do under a static schedule and waits for
// the others: the client hears them all the same, while they run.
TEST(OpenMpLoop, TheCallerRelaysWhileOthersWork) {
    const int n = 40000, threads = 4;
    Client client;
    std::atomic<int> ran{0};
    int ranAtFirstValue = -1;
    client.answer = [&](float v) {
        if (v > 0.0f && ranAtFirstValue < 0) ranAtFirstValue = ran.load();
        return 0;
    };
    underClient(client, [&] {
        ompParallelFor(
            0, n,
            [&](int i) {
                if (i >= n / threads) spin(2000); // thread 0 holds the first quarter: instant bodies
                ran++;
            },
            {omp_sched_static, 0}, threads);
    });
    expectOneSequence(client, std::this_thread::get_id());
    EXPECT_GE(client.values.size(), 5u);
    EXPECT_GE(ranAtFirstValue, 0);
    EXPECT_LT(ranAtFirstValue, n / 2) << "the first value came late";
    // Heard past half way before the end: thread 0 relayed while it waited,
    // with OpenMP's own cancellable loop too.
    EXPECT_TRUE(std::any_of(client.values.begin(), client.values.end(), [](float v) { return v >= 0.5f && v <= 0.9f; }))
        << "the client heard nothing while the others ran";
}

TEST(OpenMpLoop, StopReachesEveryThread) {
    const OmpSchedule schedules[] = {{omp_sched_static, 0}, {omp_sched_dynamic, 0}, {omp_sched_guided, 0}};
    for (const OmpSchedule &schedule : schedules) {
        SCOPED_TRACE("schedule " + std::to_string(static_cast<int>(schedule.kind)));
        const int n = 400000, threads = 8;
        Client client;
        client.answer = [](float v) { return v >= 0.2f ? -11 : 0; };
        std::atomic<int> ran{0}, ranAfterStop{0};
        Status status = 0;
        underClient(client, [&] {
            try {
                ompParallelFor(
                    0, n,
                    [&](int) {
                        if (stopRequested()) ranAfterStop++; // the loop has stopped
                        ran++;
                        spin(100);
                    },
                    schedule, threads);
            } catch (const Error &error) {
                status = error.status();
            }
        });
        EXPECT_EQ(status, -11);
        EXPECT_LT(ran.load(), n);
        EXPECT_LT(ranAfterStop.load(), threads * 4096) << "bodies ran on long after the stop";
        EXPECT_EQ(client.values.back(), 1.0f);
    }
}

// The client's cancel reaches every thread at once, in every round: its
// answer is published before anything else happens on the calling thread,
// so the bodies begun after it are each thread's rest of a run (a few
// each), not a millisecond of every thread's bodies. 100 rounds of the
// shape that once let 7,520 of 20,000 bodies start after the cancel; the
// bound is generous for a loaded machine of two processors.
TEST(OpenMpLoop, ClientsCancelReachesEveryThreadInEveryRound) {
    const int n = 20000, threads = 15, rounds = 100;
    int worst = 0, worstRound = -1;
    for (int round = 0; round < rounds; ++round) {
        Client client;
        std::atomic<bool> cancelled{false};
        client.answer = [&](float v) {
            if (v < 0.3f || v >= 1.0f) return 0;
            cancelled.store(true);
            return -12;
        };
        std::atomic<int> begunAfter{0};
        Status status = 0;
        underClient(client, [&] {
            try {
                ompParallelFor(
                    0, n,
                    [&](int) {
                        if (cancelled.load(std::memory_order_relaxed)) begunAfter++;
                        spin(2000);
                    },
                    {omp_sched_static, 0}, threads);
            } catch (const Error &error) {
                status = error.status();
            }
        });
        ASSERT_EQ(status, -12) << "round " << round;
        if (begunAfter.load() > worst) {
            worst = begunAfter.load();
            worstRound = round;
        }
    }
    EXPECT_LT(worst, n / 10) << "round " << worstRound << ": bodies begun after the client's cancel";
}

// An exception never crosses the region's edge: the first one comes out of
// the call, on the calling thread.
TEST(OpenMpLoop, BodyExceptionComesOutOfTheCall) {
    struct Marker : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    Client client;
    std::atomic<int> ran{0};
    underClient(client, [&] {
        EXPECT_THROW(ompParallelFor(
                         0, 400000,
                         [&](int i) {
                             ran++;
                             spin(50);
                             if (i % 50000 == 20000) throw Marker("marker"); // on several threads at once
                         },
                         {omp_sched_dynamic, 16}, 8),
                     Marker);
    });
    EXPECT_LT(ran.load(), 400000);
    EXPECT_EQ(client.values.back(), 1.0f);
}

// Static: the calling thread runs two of the outer iterations itself, so
// their inner loops are heard finely even when, on a loaded machine, it
// starts after the others have taken (under dynamic) every iteration.
TEST(OpenMpLoop, NestedLoopIsExactAndFine) {
    Client client;
    Visits visits(6 * 3000);
    underClient(client, [&] {
        ompParallelFor(
            0, 6,
            [&](int outer) {
                ompParallelFor(0, 3000, [&](int inner) {
                    spin(2000);
                    visits.visit(static_cast<std::size_t>(outer * 3000 + inner));
                });
            },
            {omp_sched_static, 0}, 3);
    });
    visits.expectEachOnce();
    expectOneSequence(client, std::this_thread::get_id());
    expectExactEnd(client, 6.0);
    EXPECT_GE(valuesBetweenSteps(client, 6), 3) << "the inner loops did not move the outer one";
}

TEST(OpenMpLoop, StopsReachPollingBodies) {
    for (omp_sched_t kind : {omp_sched_static, omp_sched_dynamic, omp_sched_guided}) {
        SCOPED_TRACE("schedule " + std::to_string(static_cast<int>(kind)));
        const AnyLoop loop = [kind](long long n, const std::function<void(long long)> &body) {
            ompParallelFor(
                0LL, n, [&](long long i) { body(i); }, {kind, 0}, 4);
        };
        expectStopRequestReachesBodies(loop);
        expectSiblingFailureReachesBodies(loop);
    }
}

// The first thing a user tries: roll-up parts handed out inside an OpenMP
// loop. RollUp::part refuses any thread but the owner's with a clear
// message, which in a plain `omp parallel for` ends the process (an
// exception may not leave the region) and inside ompParallelFor comes out of
// the call.
TEST(OpenMpLoop, RollUpPartsInsideTheLoopAreRefused) {
    const auto partsInPlainLoop = [] {
        twoPass([](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(64);
                return;
            }
            RollUp rollUp{block, 64};
            // Two threads: the one offender's message is printed whole
            // (several at once end in "terminate called recursively").
#pragma omp parallel for num_threads(2) schedule(static, 1)
            for (int i = 0; i < 64; ++i)
                rollUp.part(1.0).run([] {});
            rollUp.wait();
        });
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Client client;
            underClient(client, partsInPlainLoop);
        },
        "part\\(\\) called on a thread other than the owner's");

    Client client;
    underClient(client, [&] {
        twoPass([](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(64);
                return;
            }
            RollUp rollUp{block, 64};
            EXPECT_THROW(ompParallelFor(
                             0, 64, [&](int) { rollUp.part(1.0).run([] {}); }, {omp_sched_static, 1}, 4),
                         std::logic_error);
            rollUp.wait(); // the parts handed out on the owner's thread
        });
    });
    EXPECT_EQ(client.values.back(), 1.0f);
}

} // namespace
