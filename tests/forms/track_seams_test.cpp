// SPDX-License-Identifier: MIT
// A tracked loop's items running the other layers' operations: a TBB loop
// of the engines' header, a roll-up whose parts run tracked loops on other
// threads. Each item's work moves the client through that item's part of
// the bar, never back, and the loop's totals are its own at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ostd/progress/rollup.hpp"
#include "ostd/progress/track.hpp"
#include "sequence_check.hpp"
#include "tracker_watch.hpp"
#if defined(OSTD_TEST_HAVE_TBB)
#    include "ostd/progress/tbb.hpp"
#endif

namespace {

namespace progress = ostd::progress;

TEST(TrackSeams, EnginesAndRollUpsInsideItemsStayInTheirPart) {
    std::vector<float> values;
    std::vector<int> items;
    const ostd_progressTracker *tracker = nullptr;
    int running = -1;
    progress::Callback client{[&](const ostd_progress &p) {
        values.push_back(p.value);
        items.push_back(running);
        tracker = probe::trackerOf(&p);
    }};
    progress::CallbackScope listening{client};
    const std::vector<int> outer(6, 0);
    std::atomic<long> bodies{0};
    int k = 0;
    for (int o : progress::track(outer)) {
        (void)o;
        running = k++;
#if defined(OSTD_TEST_HAVE_TBB)
        if (running % 2 == 0) {
            progress::tbbParallelFor(std::size_t{0}, std::size_t{20000}, [&](std::size_t) { ++bodies; });
            continue;
        }
#endif
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(4.0);
                return;
            }
            progress::RollUp rollUp{block, 4.0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([part = rollUp.part(1.0), &bodies]() mutable {
                    part.run([&] {
                        for (int x : progress::track(std::vector<int>(500, 0))) {
                            (void)x;
                            ++bodies;
                        }
                    });
                });
            rollUp.wait();
            for (std::thread &t : threads)
                t.join();
        });
    }
    EXPECT_GT(bodies.load(), 0);
    // One rising sequence; how finely an engine or a roll-up is heard
    // depends on when its owner relays (a loaded machine's timing), not on
    // the loop around it, so the step size is not checked here.
    EXPECT_TRUE(forms_test::wellFormed(values));
    EXPECT_GE(values.size(), 30u);
    for (std::size_t i = 1; i + 1 < values.size(); ++i) {
        if (items[i] < 0) continue;
        EXPECT_GE(values[i], items[i] / 6.0 - 1e-6) << i;
        EXPECT_LE(values[i], (items[i] + 1) / 6.0 + 1e-6) << i;
    }
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->workDone, 6.0);
    EXPECT_EQ(tracker->workEstimate, 6.0);
}

} // namespace
