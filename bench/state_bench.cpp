// SPDX-License-Identifier: MIT
// What a user pays for a report, a query and a nesting level, in the forms
// the README's examples write them, beside Open CASCADE's named scope on its
// parent's next step, each in both process states (see
// support/process_state.hpp). The bare enter and exit on a block made once
// is no form an example writes: the lower bound of a nesting level.
#include <benchmark/benchmark.h>

#include "ostd_progress.h"
#include "ostd/progress/core.hpp"
#include "support/limit_loop.hpp"
#include "support/opaque.hpp"
#include "support/process_state.hpp"
#include "support/tracked_work.hpp"

#ifdef OSTD_BENCH_HAVE_OCCT
#    include <Message_ProgressIndicator.hxx>
#    include <Message_ProgressScope.hxx>
#endif

namespace {

namespace progress = ostd::progress;

void inlineLimit(benchmark::State &state) { bench::runInlineLimit(state); }

void silentReport(benchmark::State &state) {
    bench::TrackedWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_reportWork(work.block(), 1.0));
    if (bench::g_notifications != sentBefore) state.SkipWithError("a silent report notified");
}

// The queries as an operation asks them: inside running work.
void queryNeedExtraEstimate(benchmark::State &state) {
    bench::TrackedWork work;
    std::int32_t needed = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressGetThreadNeedExtraEstimate(&needed));
    if (needed != 0) state.SkipWithError("inside running work no extra estimate is due");
}

void queryDoEstimateOnly(benchmark::State &state) {
    bench::TrackedWork work;
    std::int32_t estimateOnly = -1;
    for (auto _ : state)
        benchmark::DoNotOptimize(ostd_progressGetThreadDoEstimateOnly(&estimateOnly));
    if (estimateOnly != 0) state.SkipWithError("the work pass is no estimate pass");
}

// A nesting level in C as every README example writes it.
void nestingC(benchmark::State &state) {
    bench::TrackedWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    std::int32_t estimateOnly = 0;
    for (auto _ : state) {
        ostd_progressTrackerBlock block;
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_constructEnter(&block, 1.0, &estimateOnly));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_destruct(&block));
    }
    if (bench::g_notifications != sentBefore) state.SkipWithError("a nested block notified");
}

// The same in C++.
void nestingCpp(benchmark::State &state) {
    bench::TrackedWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state) {
        progress::TrackerScope nested;
        benchmark::DoNotOptimize(nested.native());
    }
    if (bench::g_notifications != sentBefore) state.SkipWithError("a nested scope notified");
}

// The lower bound: enter and exit on a block constructed once.
void nestingBarePair(benchmark::State &state) {
    bench::TrackedWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    ostd_progressTrackerBlock block;
    ostd_progressTrackerBlock_construct(&block);
    std::int32_t estimateOnly = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_enter(&block, 1.0, &estimateOnly));
        benchmark::DoNotOptimize(ostd_progressTrackerBlock_exit(&block));
    }
    if (bench::g_notifications != sentBefore) state.SkipWithError("a nested block notified");
}

#ifdef OSTD_BENCH_HAVE_OCCT
class SilentIndicator : public Message_ProgressIndicator {
  protected:
    void Show(const Message_ProgressScope & /*scope*/, const Standard_Boolean /*force*/) override {}
    Standard_Boolean UserBreak() override { return Standard_False; }
};

// Open CASCADE's nesting level as its documentation writes it: a named
// child scope of n steps on the parent's next step.
void nestingOcctNamed(benchmark::State &state) {
    Handle(SilentIndicator) indicator = new SilentIndicator;
    Message_ProgressScope parent(indicator->Start(), "operation", 1e12);
    const Standard_Real steps = bench::opaque(10.0);
    for (auto _ : state) {
        Message_ProgressScope child(parent.Next(), "step", steps);
        benchmark::DoNotOptimize(&child);
    }
}
#endif

const bool registered = [] {
    using bench::registerInBothStates;
    registerInBothStates("BM_State_LimitInline", inlineLimit);
    registerInBothStates("BM_State_ReportSilent", silentReport);
    registerInBothStates("BM_State_QueryNeedExtraEstimate", queryNeedExtraEstimate);
    registerInBothStates("BM_State_QueryDoEstimateOnly", queryDoEstimateOnly);
    registerInBothStates("BM_State_NestingC", nestingC);
    registerInBothStates("BM_State_NestingCpp", nestingCpp);
    registerInBothStates("BM_State_NestingBarePair", nestingBarePair);
#ifdef OSTD_BENCH_HAVE_OCCT
    registerInBothStates("BM_State_NestingOcctNamed", nestingOcctNamed);
#endif
    return true;
}();

} // namespace
