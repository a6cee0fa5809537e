// SPDX-License-Identifier: MIT
// Thread scaling: every thread reports into its own tracker, so throughput
// per thread should not depend on how many threads report at once.
#include <benchmark/benchmark.h>

#include <thread>

#include "support/limit_loop.hpp"
#include "support/opaque.hpp"
#include "support/tracked_work.hpp"

namespace {

void BM_Scaling_ReportSilent(benchmark::State &state) {
    bench::TrackedWork work; // this thread's callback block and tracker
    ostd_progressTrackerBlock *block = work.block();
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(block, 1.0));
    state.SetItemsProcessed(state.iterations());
}

// The control: the limit's arithmetic on each thread's own totals, with no
// library at all. What it loses with more threads the machine loses.
void BM_Scaling_Limit(benchmark::State &state) {
    bench::runInlineLimit(state);
    state.SetItemsProcessed(state.iterations());
}

// The same arithmetic behind a shared-library call: about as many
// instructions per report as the library's, with nothing of the library.
void BM_Scaling_LimitCalled(benchmark::State &state) {
    bench::AlignedTotals aligned;
    for (auto _ : state) benchmark::DoNotOptimize(bench_calledReport(&aligned.totals, 1.0, 0.0));
    state.SetItemsProcessed(state.iterations());
}

// 1, 2, 4, ... and the core count itself.
void registerScaling(const char *name, void (*function)(benchmark::State &)) {
    auto *scaling = benchmark::RegisterBenchmark(name, function);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int threads = 1; threads < cores; threads *= 2)
        scaling->Threads(threads);
    scaling->Threads(cores > 0 ? cores : 1)->UseRealTime();
}

const bool g_registered = [] {
    registerScaling("BM_Scaling_ReportSilent", BM_Scaling_ReportSilent);
    registerScaling("BM_Scaling_Limit", BM_Scaling_Limit);
    registerScaling("BM_Scaling_LimitCalled", BM_Scaling_LimitCalled);
    return true;
}();

} // namespace
