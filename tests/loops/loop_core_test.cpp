// SPDX-License-Identifier: MIT
// The parallel loops' shared core on an engine of plain threads, which every
// build (ThreadSanitizer's included) sees through: the count, the owner's
// relay (also while the others finish), nested loops, and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop_client.hpp"
#include "ostd/progress/detail/loop.hpp"
#include "ostd/progress/rollup.hpp"

namespace {

using namespace loops;
using ostd::progress::detail::LoopShare;
using ostd::progress::detail::LoopStretch;

// The engine: `threads` threads (the caller one of them) take chunks of
// `grain` iterations from a counter, or with `dealt` thread t takes chunk t
// only; each chunk is a stretch.
template <class Body>
void threadLoop(std::uint64_t n, unsigned threads, std::uint64_t grain, const Body &body, bool dealt = false) {
    ostd::progress::detail::runLoop(static_cast<double>(n), threads, [&](LoopShare &share) {
        std::atomic<std::uint64_t> next{0};
        std::atomic<unsigned> arrived{0};
        const auto work = [&](unsigned thread) {
            arrived++;
            while (dealt && arrived.load() < threads) // every thread takes its chunk at once
                std::this_thread::yield();
            bool taken = false;
            while (!share.root.stopped()) {
                const std::uint64_t begin = dealt ? (taken ? n : thread * grain) : next.fetch_add(grain);
                taken = true;
                if (begin >= n) return;
                LoopStretch stretch(share, std::min(grain, n - begin));
                try {
                    for (std::uint64_t k = begin; k < std::min(n, begin + grain); ++k) {
                        body(k);
                        if (stretch.counted()) return;
                    }
                } catch (...) {
                    stretch.fail(std::current_exception());
                    return;
                }
            }
        };
        std::vector<std::thread> others;
        for (unsigned t = 1; t < threads; ++t)
            others.emplace_back(work, t);
        work(0);
        for (std::thread &other : others)
            other.join();
        return true;
    });
}

struct Shape {
    std::uint64_t n;
    unsigned threads;
    std::uint64_t grain;
};

TEST(LoopCore, EveryIndexOnceOneSequenceExactAmount) {
    const Shape shapes[] = {{0, 4, 1},       {1, 4, 1},           {1000, 1, 7},    {5000, 16, 1},
                            {100000, 8, 64}, {100000, 4, 100000}, {100000, 3, 999}};
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.n) + " iterations, " + std::to_string(shape.threads) + " threads, grain " +
                     std::to_string(shape.grain));
        Client client;
        Visits visits(shape.n);
        underClient(client, [&] {
            threadLoop(shape.n, shape.threads, shape.grain, [&](std::uint64_t k) {
                EXPECT_FALSE(stopRequested());
                visits.visit(k);
            });
        });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, static_cast<double>(shape.n));
    }
}

// The owner runs through its own chunk fast, then relays while the others
// work on theirs: the client hears them as they go.
TEST(LoopCore, TheOwnerRelaysWhileTheOthersFinish) {
    Client client;
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<int> othersBegun{0};
    underClient(client, [&] {
        threadLoop(
            4000, 4, 1000,
            [&](std::uint64_t k) {
                if (std::this_thread::get_id() != owner) {
                    if (k % 1000 == 0) othersBegun++;
                    spin(20000);
                } else if (k == 999) { // its last: the others are under way (on a loaded machine, too)
                    while (othersBegun.load() < 3)
                        std::this_thread::yield();
                }
            },
            true);
    });
    expectOneSequence(client, owner);
    expectExactEnd(client, 4000);
    // The owner's own quarter is done in a millisecond; the rest is heard
    // only if it relays while the others work.
    const auto afterItsOwn =
        std::count_if(client.values.begin(), client.values.end(), [](float v) { return v > 0.3f && v < 1.0f; });
    EXPECT_GE(afterItsOwn, 5) << "the owner did not relay while the others finished";
}

// Stretches of one iteration, shorter than a run: the other threads carry
// their counts from one stretch to the next and add them at their pace,
// not at each stretch's end. The client still hears their work as it goes:
// at each value, what it hears is behind the bodies ended by a few runs of
// each thread at most, not by the others' whole share.
TEST(LoopCore, CarriedCountsAreHeardAsTheyGo) {
    constexpr std::uint64_t n = 40000; // about 10 ms of 1 us bodies on 4 threads
    Client client;
    std::atomic<std::uint64_t> ended{0};
    double mostBehind = 0.0;
    client.answer = [&](float v) {
        if (v < 1.0f) mostBehind = std::max(mostBehind, static_cast<double>(ended.load()) / n - v);
        return 0;
    };
    underClient(client, [&] {
        threadLoop(n, 4, 1, [&](std::uint64_t) {
            spin(1000);
            ended++;
        });
    });
    expectOneSequence(client, std::this_thread::get_id());
    expectExactEnd(client, static_cast<double>(n));
    EXPECT_GE(client.values.size(), 10u) << "the client heard too little";
    // Carried counts never added would leave it three quarters behind.
    EXPECT_LT(mostBehind, 0.25) << "the client heard the other threads' work late";
}

// A thread that leaves the loop with short stretches not yet counted as
// begun and ended, while another still runs a long one, never keeps the
// owner waiting for them: the owner, out of work, waits for the threads and
// the loop ends exact. (Counted as begun at their start and as ended only
// later, they would hold the owner in its relay for good.)
TEST(LoopCore, UncountedShortStretchesNeverHoldTheOwner) {
    constexpr std::uint64_t shortOnes = 3001, longOne = 200, n = shortOnes + longOne + 1;
    Client client;
    Visits visits(n);
    std::atomic<bool> shortDone{false};
    std::uint64_t leftUncounted = 0;
    const auto started = std::chrono::steady_clock::now();
    underClient(client, [&] {
        ostd::progress::detail::runLoop(static_cast<double>(n), 1, [&](LoopShare &share) {
            // One thread: stretches of one fast iteration each, then it leaves.
            std::thread brief([&] {
                for (std::uint64_t k = 0; k < shortOnes; ++k) {
                    LoopStretch stretch(share, 1);
                    visits.visit(k);
                    if (stretch.counted()) break;
                }
                leftUncounted = ostd::progress::detail::threadCarry().batched;
                shortDone = true;
            });
            // Another: one long stretch, begun once the brief ones have ended.
            std::thread slow([&] {
                waitUntil([&] { return shortDone.load(); }, std::chrono::seconds(5));
                LoopStretch stretch(share, longOne);
                for (std::uint64_t k = shortOnes; k < shortOnes + longOne; ++k) {
                    spin(20000);
                    visits.visit(k);
                    if (stretch.counted()) break;
                }
            });
            // The owner: the last iteration once the brief ones have ended,
            // then nothing is left for it.
            waitUntil([&] { return shortDone.load(); }, std::chrono::seconds(5));
            {
                LoopStretch stretch(share, 1);
                visits.visit(n - 1);
                stretch.counted();
            }
            brief.join();
            slow.join();
            return true;
        });
    });
    visits.expectEachOnce();
    expectOneSequence(client, std::this_thread::get_id());
    expectExactEnd(client, static_cast<double>(n));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Its last additions fall where its pace puts them: 3,001 is past a
    // count of every run of 4 or more, unless a run was halved on the way.
    if (leftUncounted == 0) GTEST_SKIP() << "the brief thread counted all its stretches before it left";
}

TEST(LoopCore, NestedLoopsAreExactAndFine) {
    struct Case {
        const char *name;
        int innerLoops;   // in each outer iteration
        double mostAhead; // of the bodies run: the first inner loop stands for its whole iteration,
                          // so with two, up to half an iteration on each of the 4 threads
    };
    for (const Case &c : {Case{"one inner loop an iteration", 1, 0.1}, Case{"two inner loops an iteration", 2, 0.3}}) {
        SCOPED_TRACE(c.name);
        Client client;
        Visits visits(static_cast<std::size_t>(8 * 500 * c.innerLoops));
        double mostAhead = 0.0; // of what the client hears over the bodies run
        client.answer = [&](float v) {
            const double ran = static_cast<double>(visits.ran()) / (8.0 * 500 * c.innerLoops);
            if (v < 1.0f) mostAhead = std::max(mostAhead, v - ran);
            return 0;
        };
        underClient(client, [&] {
            // Two outer iterations dealt to each thread, the owner's among them
            // (a slow start of the others cannot leave it without any).
            threadLoop(
                8, 4, 2,
                [&](std::uint64_t outer) {
                    // Inner loops on their body's thread: starting threads for
                    // them would take the owner's time under the sanitizers.
                    for (int loop = 0; loop < c.innerLoops; ++loop)
                        threadLoop(500, 1, 16, [&](std::uint64_t inner) {
                            spin(2000);
                            visits.visit(static_cast<std::size_t>((outer * c.innerLoops + loop) * 500 + inner));
                        });
                },
                true);
        });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, 8.0);
        EXPECT_GE(valuesBetweenSteps(client, 8), 3) << "the inner loops did not move the outer one";
        EXPECT_LT(mostAhead, c.mostAhead) << "the client heard more than had been done";
    }
}

TEST(LoopCore, StopsReachPollingBodies) {
    const AnyLoop loop = [](long long n, const std::function<void(long long)> &body) {
        threadLoop(static_cast<std::uint64_t>(n), 4, 32, [&](std::uint64_t k) { body(static_cast<long long>(k)); });
    };
    expectStopRequestReachesBodies(loop);
    expectSiblingFailureReachesBodies(loop);
}

TEST(LoopCore, ThrowsWhatStopped) {
    struct Marker : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    {
        Client client;
        client.answer = [](float v) { return v >= 0.3f ? -7 : 0; };
        Status status = 0;
        underClient(client, [&] {
            try {
                threadLoop(100000, 4, 50, [](std::uint64_t) { spin(200); });
            } catch (const Error &error) {
                status = error.status();
            }
        });
        EXPECT_EQ(status, -7);
    }
    {
        Client client;
        client.answer = [](float v) -> Status {
            if (v >= 0.3f) throw Marker("client");
            return 0;
        };
        underClient(client, [&] { EXPECT_THROW(threadLoop(100000, 4, 50, [](std::uint64_t) { spin(200); }), Marker); });
    }
    {
        Client client;
        underClient(client, [&] {
            EXPECT_THROW(threadLoop(100000, 4, 50,
                                    [](std::uint64_t k) {
                                        if (k == 5000) throw Marker("body");
                                    }),
                         Marker);
        });
        EXPECT_EQ(client.values.back(), 1.0f);
    }
}

// A stop reaches each thread within a run of its pace: a run is doubled
// only while it lasts under 10 us and halved past 40 us, so a thread begins
// at most a run's bodies after the request before it looks (8 of 2 us
// here; runs of 40 to 160 us gave 32). Counted, not timed: a loaded machine
// only makes a body of 2 us of the clock longer, and the run shorter. The
// bound, 24 bodies, is 48 us of them.
TEST(LoopCore, EachThreadStopsWithinARunOfItsPace) {
    Client client;
    Callback<std::reference_wrapper<Client>> callback{std::ref(client)};
    std::atomic<long long> ran{0};
    std::mutex mutex;
    std::map<std::thread::id, int> begunAfter;
    Status status = 0;
    {
        CallbackScope listening{callback};
        std::thread asker([&] {
            waitUntil([&] { return ran.load() >= 4000; }, std::chrono::seconds(5));
            callback.requestStop(-21);
        });
        try {
            // Four threads, a chunk each far too long to end.
            threadLoop(
                std::uint64_t{1} << 40, 4, std::uint64_t{1} << 38,
                [&](std::uint64_t) {
                    if (stopRequested()) {
                        const std::lock_guard<std::mutex> lock(mutex);
                        ++begunAfter[std::this_thread::get_id()];
                    }
                    ran++;
                    spin(2000);
                },
                true);
        } catch (const Error &error) {
            status = error.status();
        }
        asker.join();
    }
    EXPECT_EQ(status, -21);
    for (const auto &thread : begunAfter)
        EXPECT_LE(thread.second, 24) << "a thread began that many bodies after the stop";
}

// Loops run as parts of a roll-up: a part that fails stops the roll-up, and
// the bodies of the loops in the other parts hear it through their poll.
TEST(LoopCore, LoopsInRollUpPartsHearTheRollUpsStop) {
    std::atomic<int> sawStop{0}, begun{0};
    Status status = 0;
    Client client;
    const auto started = std::chrono::steady_clock::now();
    underClient(client, [&] {
        try {
            twoPass([&](TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(4);
                    return;
                }
                RollUp rollUp{block, 4};
                std::vector<std::thread> workers;
                for (int p = 0; p < 3; ++p)
                    workers.emplace_back([&, part = rollUp.part(1.0)]() mutable {
                        part.run([&] {
                            threadLoop(1000, 2, 8, [&](std::uint64_t) {
                                begun++;
                                // Long bodies: they end at the stop, or after two seconds.
                                if (pollForStop(std::chrono::seconds(2))) {
                                    sawStop++;
                                    throwIfStopRequested();
                                }
                            });
                        });
                    });
                workers.emplace_back([&, part = rollUp.part(1.0)]() mutable {
                    part.run([&] {
                        // Fails once the loops are under way.
                        waitUntil([&] { return begun.load() >= 3; }, std::chrono::seconds(1));
                        throw Error(-55);
                    });
                });
                for (std::thread &worker : workers)
                    worker.join();
                rollUp.wait();
            });
        } catch (const Error &error) {
            status = error.status();
        }
    });
    EXPECT_EQ(status, -55);
    EXPECT_GE(sawStop.load(), 3) << "the loops' bodies did not hear the roll-up's stop";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << "the polling bodies ran to their end";
}

} // namespace
