// SPDX-License-Identifier: MIT
// Reports through a block of a tracked operation.
#include <benchmark/benchmark.h>

#include "support/tracked_work.hpp"

namespace {

// The common case in a loop: the fraction moves by far less than the
// threshold, so nothing is sent.
void BM_Report_Silent(benchmark::State &state) {
    bench::TrackedWork work;
    ostd_progressTrackerBlock *block = work.block();
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(block, 1.0));
    if (bench::g_notifications != sentBefore) state.SkipWithError("a silent report notified");
}
BENCHMARK(BM_Report_Silent);

// An estimate reported during the work pass, also silent.
void BM_Report_EstimateSilent(benchmark::State &state) {
    bench::TrackedWork work;
    ostd_progressTrackerBlock *block = work.block();
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportEstimate(block, 1.0));
    if (bench::g_notifications != sentBefore) state.SkipWithError("a silent report notified");
}
BENCHMARK(BM_Report_EstimateSilent);

// Every report notifies: the work done swings between half the estimate and
// nothing, a move of 0.5 each time.
void BM_Report_Notifying(benchmark::State &state) {
    bench::TrackedWork work(1.0);
    ostd_progressTrackerBlock *block = work.block();
    double amount = 0.5;
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(block, amount));
        amount = -amount;
    }
    if (bench::g_notifications - sentBefore != static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("not every report notified");
}
BENCHMARK(BM_Report_Notifying);

// Reports in the estimate pass only grow the estimate.
void BM_Report_EstimatePass(benchmark::State &state) {
    bench::CallbackScope callback;
    ostd_progressTrackerEstimateBlock pass;
    ostd_progressTrackerEstimateBlock_constructEnter(&pass);
    ostd_progressTrackerBlock block;
    ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(&block, 1.0));
    ostd_progressTrackerBlock_destruct(&block);
    ostd_progressTrackerEstimateBlock_destruct(&pass);
}
BENCHMARK(BM_Report_EstimatePass);

} // namespace
