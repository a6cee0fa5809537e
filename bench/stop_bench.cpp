// SPDX-License-Identifier: MIT
// The stop request's poll, as work between notifications calls it: with no
// client, under one client, and inside a roll-up part (the part's link, then
// the owner's client).
#include <benchmark/benchmark.h>

#include "ostd/progress/rollup.hpp"

namespace {

namespace progress = ostd::progress;

void BM_StopPoll_NoClient(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(progress::stopStatus());
}
BENCHMARK(BM_StopPoll_NoClient);

void BM_StopPoll_UnderClient(benchmark::State &state) {
    progress::Callback client{[](float) {}};
    progress::CallbackScope listening{client};
    for (auto _ : state)
        benchmark::DoNotOptimize(progress::stopStatus());
}
BENCHMARK(BM_StopPoll_UnderClient);

// The poll in a part that the owner's thread runs itself: two links.
void BM_StopPoll_InRollUpPart(benchmark::State &state) {
    progress::Callback client{[](float) {}};
    progress::CallbackScope listening{client};
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(1.0);
            return;
        }
        progress::RollUp rollUp{block, 1.0};
        rollUp.part(1.0).run([&] {
            for (auto _ : state)
                benchmark::DoNotOptimize(progress::stopStatus());
        });
        rollUp.wait();
    });
}
BENCHMARK(BM_StopPoll_InRollUpPart);

} // namespace
