// SPDX-License-Identifier: MIT
// Loops of one engine nested in bodies of another's: the outermost loop's
// block receives exactly its amount, moved finely by the inner loops.
#include <gtest/gtest.h>

#include <execution>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "loop_client.hpp"
#include "ostd/progress/execution.hpp"
#include "ostd/progress/openmp.hpp"
#include "ostd/progress/tbb.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace {

using namespace loops;

// Five pairings of TBB, OpenMP and standard loops share one table of type-erased loops, so each
// goes through the same body and checks. Each case gets a fresh client and visit table, and is
// judged only after underClient returns.
TEST(NestedEngines, EachInsideTheOthers) {
    struct Case {
        const char *name;
        std::function<void(const std::function<void(int)> &)> outer, inner;
    };
    const auto tbbLoop = [](int n) {
        return [n](const std::function<void(int)> &body) { ostd::progress::tbbParallelFor(0, n, body); };
    };
    const auto ompLoop = [](int n) {
        return [n](const std::function<void(int)> &body) {
            // Dynamic chunks of one hand the next index to whichever of the two requested threads
            // is free.
            ostd::progress::ompParallelFor(0, n, body, {omp_sched_dynamic, 1}, 2);
        };
    };
    const auto stdLoop = [](int n) {
        return [n](const std::function<void(int)> &body) {
            // forEach takes iterators, not a count, so the indices 0 to n - 1 are stored first, in
            // a vector of each call's own.
            std::vector<int> items(static_cast<std::size_t>(n));
            std::iota(items.begin(), items.end(), 0);
            forEach(std::execution::par, items.begin(), items.end(), body);
        };
    };
    const int outerN = 6, innerN = 3000;
    const Case cases[] = {
        {"tbb in openmp", ompLoop(outerN), tbbLoop(innerN)}, {"openmp in tbb", tbbLoop(outerN), ompLoop(innerN)},
        {"std in tbb", tbbLoop(outerN), stdLoop(innerN)},    {"tbb in std", stdLoop(outerN), tbbLoop(innerN)},
        {"std in openmp", ompLoop(outerN), stdLoop(innerN)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        Visits visits(static_cast<std::size_t>(outerN * innerN));
        // Few threads: TBB's and OpenMP's own threads, both spinning while
        // they wait, would otherwise starve the calling thread.
        tbb::task_arena arena(3);
        underClient(client, [&] {
            arena.execute([&] {
                c.outer([&](int outer) {
                    c.inner([&](int inner) {
                        spin(2000);
                        // Each pair has its own slot: outer 2, inner 5 gives 6005, and the last
                        // pair, 5 and 2999, gives 17999 of 18000 slots.
                        visits.visit(static_cast<std::size_t>(outer * innerN + inner));
                    });
                });
            });
        });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        // The amount is the 6 outer iterations, not the 18000 inner ones: inner loops subdivide an
        // outer step and add nothing to the total.
        expectExactEnd(client, outerN);
        EXPECT_GE(valuesBetweenSteps(client, outerN), 3) << "the inner loops did not move the outer one";
    }
}

// Tracked work under a plain tbb::parallel_for inside a body, in every
// engine: whichever thread runs the plain loop's tasks (the calling thread
// too, while it waits in TBB) runs them with the loop's rule, so the
// operation's total stays the loop's own iterations. Over rounds, since a
// steal by a waiting thread is a matter of timing.
TEST(NestedEngines, TrackedWorkUnderPlainTbbInBodiesLeavesTheLoopExact) {
    using Body = std::function<void(int)>;
    struct Case {
        const char *name;
        std::function<void(int, const Body &)> loop;
    };
    const Case cases[] = {
        {"tbb index", [](int n, const Body &body) { tbbParallelFor(0, n, body); }},
        {"tbb range",
         [](int n, const Body &body) {
             tbbParallelFor(tbb::blocked_range<int>(0, n), [&](const tbb::blocked_range<int> &r) {
                 for (int i = r.begin(); i != r.end(); ++i)
                     body(i);
             });
         }},
        {"openmp dynamic", [](int n, const Body &body) { ompParallelFor(0, n, body, {omp_sched_dynamic, 1}, 4); }},
        {"openmp static", [](int n, const Body &body) { ompParallelFor(0, n, body, {omp_sched_static, 0}, 4); }},
        {"forEach",
         [](int n, const Body &body) {
             std::vector<int> items(static_cast<std::size_t>(n));
             std::iota(items.begin(), items.end(), 0);
             forEach(std::execution::par, items.begin(), items.end(), body);
         }},
        {"transformReduce",
         [](int n, const Body &body) {
             std::vector<int> items(static_cast<std::size_t>(n));
             std::iota(items.begin(), items.end(), 0);
             const int sum = transformReduce(std::execution::par, items.begin(), items.end(), 0, std::plus<>(),
                                             [&](int i) {
                                                 body(i);
                                                 return 1;
                                             });
             EXPECT_EQ(sum, n);
         }},
    };
    // Half the plain loop's bodies run a loop of these headers, half a
    // 50-unit operation of their own.
    const auto fiftyUnits = [](int k) {
        if (k % 2 == 0) {
            tbbParallelFor(0, 50, [](int) { spin(200); });
            return;
        }
        twoPass([](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(50);
                return;
            }
            for (int u = 0; u < 50; ++u) {
                spin(200);
                block.reportWork(1);
            }
        });
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int wrong = 0;
        for (int round = 0; round < 50; ++round) {
            Client client;
            underClient(client, [&] {
                c.loop(64, [&](int) { tbb::parallel_for(0, 8, [&](int k) { fiftyUnits(k); }); });
            });
            expectOneSequence(client, std::this_thread::get_id());
            if (client.doneAtEnd != 64.0 || client.estimateAtEnd != 64.0) {
                if (wrong++ < 3)
                    ADD_FAILURE() << "round " << round << ": done " << client.doneAtEnd << ", estimate "
                                  << client.estimateAtEnd << " (64 expected)";
            }
        }
        EXPECT_EQ(wrong, 0) << "rounds whose total was not the loop's 64 iterations";
    }
}

} // namespace
