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

#include <tbb/task_arena.h>

namespace {

using namespace loops;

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
            ostd::progress::ompParallelFor(0, n, body, {omp_sched_dynamic, 1}, 2);
        };
    };
    const auto stdLoop = [](int n) {
        return [n](const std::function<void(int)> &body) {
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
                        visits.visit(static_cast<std::size_t>(outer * innerN + inner));
                    });
                });
            });
        });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, outerN);
        EXPECT_GE(valuesBetweenSteps(client, outerN), 3) << "the inner loops did not move the outer one";
    }
}

} // namespace
