// SPDX-License-Identifier: MIT
// The limit: one report's arithmetic written in the loop, with no call, and
// the same arithmetic behind a shared-library call.
#include <benchmark/benchmark.h>

#include "support/limit_loop.hpp"

namespace {

void BM_Limit_Inline(benchmark::State &state) { bench::runInlineLimit(state); }
BENCHMARK(BM_Limit_Inline);

void BM_Limit_Called(benchmark::State &state) {
    bench::AlignedTotals aligned;
    for (auto _ : state)
        benchmark::DoNotOptimize(bench_calledReport(&aligned.totals, 1.0, 0.0));
}
BENCHMARK(BM_Limit_Called);

} // namespace
