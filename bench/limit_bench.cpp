// SPDX-License-Identifier: MIT
// The limit: one report's arithmetic written in the loop, with no call, and
// the same arithmetic behind a shared-library call.
#include <benchmark/benchmark.h>

#include "support/inline_limit.h"
#include "support/opaque.hpp"
#include "support/tracked_work.hpp"

namespace {

bench_totals freshTotals() { return bench_totals{0.0, bench::kHugeEstimate, -1.0f, 0.01f}; }

// Aligned like a tracker, whose heap block starts a cache line, so that the
// totals never straddle two lines.
struct alignas(64) AlignedTotals {
    bench_totals totals = freshTotals();
};

void BM_Limit_Inline(benchmark::State &state) {
    AlignedTotals aligned;
    bench_totals *totals = &aligned.totals;
    bench::escape(totals);
    const double work = bench::opaque(1.0);
    const double estimate = bench::opaque(0.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_inlineReport(totals, work, estimate));
        benchmark::ClobberMemory(); // so they live in memory, as a tracker's do
    }
}
BENCHMARK(BM_Limit_Inline);

void BM_Limit_Called(benchmark::State &state) {
    AlignedTotals aligned;
    for (auto _ : state)
        benchmark::DoNotOptimize(bench_calledReport(&aligned.totals, 1.0, 0.0));
}
BENCHMARK(BM_Limit_Called);

} // namespace
