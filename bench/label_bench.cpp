// SPDX-License-Identifier: MIT
// Labels beside reports: a report that sends nothing under entered labels
// costs what it costs without them; entering and leaving a label is a few
// pointer stores.
#include <benchmark/benchmark.h>

#include "ostd/progress/label.hpp"
#include "support/tracked_work.hpp"

namespace {

namespace progress = ostd::progress;

// BM_Report_Silent with three labels entered around the loop.
void BM_Label_ReportSilentUnderLabels(benchmark::State &state) {
    bench::TrackedWork work;
    ostd_progressTrackerBlock *block = work.block();
    const progress::LabelScope job{"checksum tree"};
    const progress::LabelScope folder{"src"};
    const progress::LabelScope file{"src/main.c"};
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(block, 1.0));
    if (bench::g_notifications != sentBefore) state.SkipWithError("a silent report notified");
}
BENCHMARK(BM_Label_ReportSilentUnderLabels);

// A label entered and left around every report, as an adapter does with a
// message that comes with each report.
void BM_Label_EnterExitAroundReport(benchmark::State &state) {
    bench::TrackedWork work;
    ostd_progressTrackerBlock *block = work.block();
    const progress::LabelScope job{"checksum tree"};
    for (auto _ : state) {
        const progress::LabelScope item{"src/main.c"};
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(block, 1.0));
    }
}
BENCHMARK(BM_Label_EnterExitAroundReport);

} // namespace
