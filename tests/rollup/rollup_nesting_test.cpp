// SPDX-License-Identifier: MIT
// The owner's thread runs parts inside other parts, as work-stealing pools
// do: a thread that waits runs queued tasks, which may be parts of the
// roll-up it waits in or of the one above. The owner's block must receive
// exactly its amount in every such nesting, and its client one sequence.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "rollup_support.hpp"
#include "task_pool.hpp"

#if defined(OSTD_TEST_HAVE_TBB)
#    include <tbb/blocked_range.h>
#    include <tbb/parallel_for.h>
#    include <tbb/task_arena.h>
#endif

namespace {

using namespace rollup;
using testing_pool::Pool;

struct NestingCase {
    const char *name;
    int threads;     // the pool's, beside the owner's thread
    bool innerRollUp; // each outer part spreads its work again
};

void PrintTo(const NestingCase &c, std::ostream *out) { *out << c.name; }

class RollUpNesting : public testing::TestWithParam<NestingCase> {};

// Every outer part waits by running what is queued, as the README advises
// for a pool of fixed size: on the owner's thread that runs outer parts
// inside outer parts, and inner parts inside them.
TEST_P(RollUpNesting, TheOwnersBlockReceivesExactlyItsAmount) {
    const NestingCase &c = GetParam();
    constexpr int kOuter = 12;
    constexpr int kInner = 3;
    constexpr int kUnits = 40;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Pool pool(c.threads);
        std::array<std::vector<PartLog>, kOuter> logs;
        for (std::vector<PartLog> &log : logs)
            log.resize(kInner);
        Client client;
        underClient(client, 64.0, [&](TrackerScope &block) {
            block.reportWork(0.0);
            RollUp rollUp{block, 64.0};
            for (int i = 0; i < kOuter; ++i)
                pool.submit([&, i, part = rollUp.part(1.0 + i % 3)]() mutable {
                    part.run([&] {
                        if (!c.innerRollUp) {
                            countUnits(kUnits, logs[i][0], [&](int unit) {
                                if (unit == kUnits / 2) pool.runPending();
                            });
                            return;
                        }
                        twoPass([&](TrackerScope &middle) {
                            if (middle.estimateOnly()) {
                                middle.reportEstimate(kInner * double(kUnits));
                                return;
                            }
                            RollUp inner{middle, kInner * double(kUnits)};
                            for (int j = 0; j < kInner; ++j)
                                pool.submit([&, i, j, innerPart = inner.part(1.0)]() mutable {
                                    innerPart.run([&] { countUnits(kUnits, logs[i][j]); });
                                });
                            pool.runPending(); // outer and inner parts alike
                            inner.wait();
                        });
                    });
                });
            pool.runPending();
            rollUp.wait();
        });
        EXPECT_EQ(client.tracker->workDone, 64.0);
        expectOneSequence(client.values);
        const std::thread::id owner = std::this_thread::get_id();
        for (std::thread::id thread : client.threads)
            EXPECT_EQ(thread, owner);
        for (int i = 0; i < kOuter; ++i)
            for (int j = 0; j < (c.innerRollUp ? kInner : 1); ++j)
                EXPECT_EQ(logs[i][j].done, double(kUnits)) << "part " << i << "." << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RollUpNesting,
                         testing::Values(NestingCase{"owner_alone_parts_in_parts", 0, false},
                                         NestingCase{"owner_alone_nested_rollups", 0, true},
                                         NestingCase{"owner_and_three_threads_parts_in_parts", 3, false},
                                         NestingCase{"owner_and_three_threads_nested_rollups", 3, true}),
                         [](const testing::TestParamInfo<NestingCase> &info) { return std::string(info.param.name); });

#if defined(OSTD_TEST_HAVE_TBB)
// Nested parallel loops: a thread waiting in an inner loop steals outer
// iterations, the owner's thread among them.
TEST(RollUpNestingTbb, NestedParallelForsLoseNothing) {
#    if defined(__SANITIZE_THREAD__)
    // TBB's library is not built for ThreadSanitizer, which then takes the
    // stealing of its partitioner for races; the pool cases above run there.
    GTEST_SKIP() << "TBB is not instrumented for ThreadSanitizer";
#    endif
    constexpr int kOuter = 64;
    constexpr int kInner = 16;
    tbb::task_arena arena(4);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        Client client;
        std::atomic<int> innerBodies{0};
        arena.execute([&] {
            underClient(client, kOuter, [&](TrackerScope &block) {
                RollUp rollUp{block, kOuter};
                rollUp.expectParts(kOuter);
                std::vector<Part> parts;
                for (int i = 0; i < kOuter; ++i)
                    parts.push_back(rollUp.part());
                tbb::parallel_for(0, kOuter, [&](int i) {
                    parts[i].run([&] {
                        twoPass([&](TrackerScope &work) {
                            if (work.estimateOnly()) {
                                work.reportEstimate(kInner);
                                return;
                            }
                            tbb::parallel_for(0, kInner, [&](int) {
                                ++innerBodies;
                                std::this_thread::sleep_for(std::chrono::microseconds(50));
                            });
                            work.reportWork(kInner);
                        });
                    });
                });
                rollUp.wait();
            });
        });
        EXPECT_EQ(innerBodies.load(), kOuter * kInner);
        EXPECT_EQ(client.tracker->workDone, double(kOuter));
        expectOneSequence(client.values);
    }
}
#endif

} // namespace
