// SPDX-License-Identifier: MIT
// GDAL's progress functions as an operation would use them: the fraction
// computed by the caller and handed to a GDALProgressFunc, directly or through
// chains of GDALScaledProgress over a trivial callback.
#include <benchmark/benchmark.h>
#include <cpl_progress.h>

#include <vector>

#include "../support/opaque.hpp"
#include "../support/tracked_work.hpp"

namespace {

__attribute__((noinline)) int CPL_STDCALL trivialProgress(double /*complete*/, const char * /*message*/,
                                                          void * /*data*/) {
    return TRUE;
}

void BM_Peer_GdalDirect(benchmark::State &state) {
    const GDALProgressFunc progress = bench::opaque<GDALProgressFunc>(trivialProgress);
    double done = 0.0;
    const double total = bench::kHugeEstimate;
    for (auto _ : state) {
        done += 1.0;
        benchmark::DoNotOptimize(progress(done / total, nullptr, nullptr));
    }
}
BENCHMARK(BM_Peer_GdalDirect);

void BM_Peer_GdalScaled(benchmark::State &state) {
    std::vector<void *> chain;
    chain.push_back(GDALCreateScaledProgress(0.0, 1.0, trivialProgress, nullptr));
    for (int level = 1; level < state.range(0); ++level)
        chain.push_back(GDALCreateScaledProgress(0.0, 1.0, GDALScaledProgress, chain.back()));
    void *top = chain.back();
    double done = 0.0;
    const double total = bench::kHugeEstimate;
    for (auto _ : state) {
        done += 1.0;
        benchmark::DoNotOptimize(GDALScaledProgress(done / total, nullptr, top));
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        GDALDestroyScaledProgress(*it);
}
BENCHMARK(BM_Peer_GdalScaled)->DenseRange(1, 3);

} // namespace
