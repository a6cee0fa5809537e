// SPDX-License-Identifier: MIT
// The limit every report is measured against: one report's arithmetic
// written in the benchmark loop, with no call, on totals aligned like a
// tracker's (its heap block starts a cache line, so the totals never
// straddle two lines) and kept in memory, as a tracker's are.
#pragma once

#include <benchmark/benchmark.h>

#include "inline_limit.h"
#include "opaque.hpp"
#include "tracked_work.hpp"

namespace bench {

struct alignas(64) AlignedTotals {
    bench_totals totals{0.0, kHugeEstimate, -1.0f, 0.01f};
};

inline void runInlineLimit(benchmark::State &state) {
    AlignedTotals aligned;
    bench_totals *totals = &aligned.totals;
    escape(totals);
    const double work = opaque(1.0);
    const double estimate = opaque(0.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_inlineReport(totals, work, estimate));
        benchmark::ClobberMemory(); // so they live in memory, as a tracker's do
    }
}

} // namespace bench
