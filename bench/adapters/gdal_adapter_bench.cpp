// SPDX-License-Identifier: MIT
// One call of a GDALProgressFunc as GDAL makes it (through a pointer, with
// the fraction done): a bare function, against the adapter reporting into a
// block, without and with a message. Nothing is sent to the client. And a
// report made on another thread during run(), relayed to the operation's
// thread and answered there: a round trip between two threads per report.
#include <benchmark/benchmark.h>
#include <cpl_progress.h>

#include "../support/opaque.hpp"
#include "../support/tracked_work.hpp"
#include "ostd/progress/adapters/gdal.hpp"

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

// A call made through run() that reports state.range(0) times on its own
// thread (as GDAL's workers do), evenly from 0 to 1; per report, with the
// thread that run() starts spread over them. A report that raises the
// fraction by a thousandth waits for the operation's thread to take it and
// answer (two wake-ups between threads): with 1,000 reports every one
// waits, with 100,000 one in a hundred.
void BM_Adapter_GdalRelayedFromAnotherThread(benchmark::State &state) {
    const int reports = static_cast<int>(state.range(0));
    Listening listening;
    progress::TrackerScope block;
    block.reportEstimate(bench::kHugeEstimate);
    for (auto _ : state) {
        progress::gdal::BlockProgress reporting{block, 1.0};
        const GDALProgressFunc report = bench::opaque<GDALProgressFunc>(reporting.function());
        void *argument = reporting.argument();
        benchmark::DoNotOptimize(reporting.run([&] {
            for (int i = 1; i <= reports; ++i)
                report(static_cast<double>(i) / reports, nullptr, argument);
            return CE_None;
        }));
    }
    state.counters["ns_per_report"] = benchmark::Counter(
        static_cast<double>(reports) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Adapter_GdalRelayedFromAnotherThread)->Arg(1000)->Arg(100000)->UseRealTime();

} // namespace
