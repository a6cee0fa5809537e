// SPDX-License-Identifier: MIT
// Reports and nested scopes through the C++ layer, beside the same through
// the C calls: what the layer's frame for a callable's exception costs.
#include <benchmark/benchmark.h>

#include "ostd/progress/core.hpp"
#include "support/tracked_work.hpp"

namespace {

namespace progress = ostd::progress;

// A silent report, as BM_Report_Silent, through TrackerScope::reportWork.
void BM_CppLayer_ReportSilent(benchmark::State &state) {
    progress::Callback counter{[](float) { ++bench::g_notifications; }};
    progress::CallbackScope listening{counter};
    progress::TrackerScope work;
    work.reportEstimate(bench::kHugeEstimate);
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state)
        benchmark::DoNotOptimize(work.reportWork(1.0));
    if (bench::g_notifications != sentBefore) state.SkipWithError("a silent report notified");
}
BENCHMARK(BM_CppLayer_ReportSilent);

// A nested TrackerScope entered and left inside running work.
void BM_CppLayer_NestedScope(benchmark::State &state) {
    bench::TrackedWork work;
    for (auto _ : state) {
        progress::TrackerScope nested;
        benchmark::DoNotOptimize(nested.native());
    }
}
BENCHMARK(BM_CppLayer_NestedScope);

} // namespace
