// SPDX-License-Identifier: MIT
// Tracker blocks entered and exited under a callback block. Each case also
// counts the system layer's allocations over its loop, which must be none.
#include <benchmark/benchmark.h>

#include "support/alloc_counter.hpp"
#include "support/tracked_work.hpp"

namespace {

template <class Body> void measureBlocks(benchmark::State &state, Body &&body) {
    if (!bench::allocationCounterWorks()) {
        state.SkipWithError("the allocation counter does not see the library");
        return;
    }
    const std::int64_t before = bench::systemAllocations();
    for (auto _ : state)
        body();
    state.counters["allocs"] = static_cast<double>(bench::systemAllocations() - before);
    if (bench::systemAllocations() != before) state.SkipWithError("a block allocated");
}

// A block nested in the operation's outer block: depth only, no notification.
void BM_Block_EnterExit(benchmark::State &state) {
    bench::TrackedWork work;
    ostd_progressTrackerBlock block;
    ostd_progressTrackerBlock_construct(&block);
    int32_t estimateOnly = 0;
    measureBlocks(state, [&] {
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_enter(&block, 1.0, &estimateOnly));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_exit(&block));
    });
}
BENCHMARK(BM_Block_EnterExit);

// The same through constructEnter and destruct, the pair most code writes.
void BM_Block_ConstructEnterDestruct(benchmark::State &state) {
    bench::TrackedWork work;
    int32_t estimateOnly = 0;
    measureBlocks(state, [&] {
        ostd_progressTrackerBlock block;
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_constructEnter(&block, 1.0, &estimateOnly));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_destruct(&block));
    });
}
BENCHMARK(BM_Block_ConstructEnterDestruct);

// The outermost block: its entry sends 0.0 and its exit 1.0.
void BM_Block_EnterExitOutermost(benchmark::State &state) {
    bench::CallbackScope callback;
    ostd_progressTrackerBlock block;
    ostd_progressTrackerBlock_construct(&block);
    int32_t estimateOnly = 0;
    const std::int64_t sentBefore = bench::g_notifications;
    measureBlocks(state, [&] {
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_enter(&block, 1.0, &estimateOnly));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_exit(&block));
    });
    if (bench::g_notifications - sentBefore != 2 * static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("the outermost block did not send start and end");
}
BENCHMARK(BM_Block_EnterExitOutermost);

// A mode block and a block entered on it, as code that switches tracking
// off for a callee does.
void BM_Block_ModeBlockPair(benchmark::State &state) {
    bench::TrackedWork work;
    ostd_progressTrackerModeBlock modeBlock;
    ostd_progressTrackerModeBlock_construct(&modeBlock);
    ostd_progressTrackerBlock inner;
    ostd_progressTrackerBlock_construct(&inner);
    int32_t estimateOnly = 0;
    measureBlocks(state, [&] {
        benchmark::DoNotOptimize(ostd_progressTrackerModeBlock_enter(&modeBlock, OSTD_PROGRESS_MODE_NONE));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_enterModeBlock(&inner, 1.0, &modeBlock, &estimateOnly));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_exit(&inner));
        benchmark::DoNotOptimize(ostd_progressTrackerModeBlock_exit(&modeBlock));
    });
}
BENCHMARK(BM_Block_ModeBlockPair);

} // namespace
