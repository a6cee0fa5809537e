// SPDX-License-Identifier: MIT
// A whole tracked operation as a client and an operation run it: callback
// block, the query for the extra estimate, the estimate pass, the work pass
// with its rate-limited notifications, the end.
#include <benchmark/benchmark.h>

#include "support/tracked_work.hpp"

namespace {

int32_t runTwoPassOperation(std::int64_t reports) {
    int32_t needEstimate = 0;
    ostd_progressGetThreadNeedExtraEstimate(&needEstimate);
    int32_t estimateOnly = 0;
    if (needEstimate != 0) {
        ostd_progressTrackerEstimateBlock pass;
        ostd_progressTrackerEstimateBlock_constructEnter(&pass);
        ostd_progressTrackerBlock block;
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, &estimateOnly);
        for (std::int64_t i = 0; i < reports; ++i)
            ostd_progressTrackerBlock_reportWork(&block, 1.0);
        ostd_progressTrackerBlock_destruct(&block);
        ostd_progressTrackerEstimateBlock_destruct(&pass);
    }
    ostd_progressTrackerBlock block;
    int32_t status = ostd_progressTrackerBlock_constructEnter(&block, 1.0, &estimateOnly);
    for (std::int64_t i = 0; i < reports && status >= 0; ++i)
        status = ostd_progressTrackerBlock_reportWork(&block, 1.0);
    const int32_t ended = ostd_progressTrackerBlock_destruct(&block);
    return status < 0 ? status : ended;
}

void BM_Operation_TwoPass(benchmark::State &state) {
    const std::int64_t reports = state.range(0);
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state) {
        bench::CallbackScope callback;
        benchmark::DoNotOptimize(runTwoPassOperation(reports));
    }
    // Both passes report; the work pass sends start, 99 steps of 0.01, end.
    state.SetItemsProcessed(state.iterations() * 2 * reports);
    state.counters["sent_per_op"] =
        static_cast<double>(bench::g_notifications - sentBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Operation_TwoPass)->Arg(1000)->Arg(100000);

void BM_Query_DoEstimateOnly(benchmark::State &state) {
    bench::TrackedWork work;
    int32_t flag = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressGetThreadDoEstimateOnly(&flag));
}
BENCHMARK(BM_Query_DoEstimateOnly);

void BM_Query_NeedExtraEstimate(benchmark::State &state) {
    bench::CallbackScope callback;
    int32_t flag = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressGetThreadNeedExtraEstimate(&flag));
}
BENCHMARK(BM_Query_NeedExtraEstimate);

} // namespace
