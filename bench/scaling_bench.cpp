// Thread scaling: every thread reports into its own tracker, so throughput
// per thread should not depend on how many threads report at once.
#include <benchmark/benchmark.h>

#include <thread>

#include "support/tracked_work.hpp"

namespace {

void BM_Scaling_ReportSilent(benchmark::State &state) {
    bench::TrackedWork work; // this thread's callback block and tracker
    ostd_progressTrackerBlock *block = work.block();
    for (auto _ : state) benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(block, 1.0));
    state.SetItemsProcessed(state.iterations());
}

// 1, 2, 4, ... and the core count itself.
const bool g_registered = [] {
    auto *scaling = benchmark::RegisterBenchmark("BM_Scaling_ReportSilent", BM_Scaling_ReportSilent);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int threads = 1; threads < cores; threads *= 2) scaling->Threads(threads);
    scaling->Threads(cores > 0 ? cores : 1)->UseRealTime();
    return true;
}();

} // namespace
