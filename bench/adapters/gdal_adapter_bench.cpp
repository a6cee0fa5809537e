// SPDX-License-Identifier: MIT
// One call of a GDALProgressFunc as GDAL makes it (through a pointer, with
// the fraction done): a bare function, against the adapter reporting into a
// block, without and with a message. Nothing is sent to the client.
#include <benchmark/benchmark.h>
#include <cpl_progress.h>

#include "../support/opaque.hpp"
#include "../support/tracked_work.hpp"
#include "ostd_progress_gdal.hpp"

namespace {

namespace progress = ostd::progress;

__attribute__((noinline)) int CPL_STDCALL bareProgress(double /*complete*/, const char * /*message*/, void *data) {
    return data != nullptr;
}

void callLikeGdal(benchmark::State &state, GDALProgressFunc function, void *argument, const char *message) {
    const GDALProgressFunc progress = bench::opaque<GDALProgressFunc>(function);
    const char *const text = bench::opaque<const char *>(message);
    double done = 0.0;
    for (auto _ : state) {
        done += 1.0;
        benchmark::DoNotOptimize(progress(done / bench::kHugeEstimate, text, argument));
    }
}

void BM_Adapter_GdalBare(benchmark::State &state) {
    int data = 0;
    callLikeGdal(state, bareProgress, &data, nullptr);
}
BENCHMARK(BM_Adapter_GdalBare);

struct Listening {
    progress::Callback<int (*)(float)> callback{[](float) { return 0; }};
    progress::CallbackScope scope{callback};
};

void BM_Adapter_Gdal(benchmark::State &state) {
    Listening listening;
    progress::TrackerScope block;
    block.reportEstimate(bench::kHugeEstimate);
    progress::gdal::BlockProgress reporting{block, bench::kHugeEstimate};
    callLikeGdal(state, reporting.function(), reporting.argument(), nullptr);
}
BENCHMARK(BM_Adapter_Gdal);

void BM_Adapter_GdalMessage(benchmark::State &state) {
    Listening listening;
    progress::TrackerScope block;
    block.reportEstimate(bench::kHugeEstimate);
    progress::gdal::BlockProgress reporting{block, bench::kHugeEstimate, "translating"};
    callLikeGdal(state, reporting.function(), reporting.argument(), "Processing input [1/1]");
}
BENCHMARK(BM_Adapter_GdalMessage);

} // namespace
