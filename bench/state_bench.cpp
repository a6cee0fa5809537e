// SPDX-License-Identifier: MIT
// What a user pays for a report, a query and a nesting level, in the forms
// the README's examples write them, beside Open CASCADE's named scope on its
// parent's next step, each in both process states (see
// support/process_state.hpp). The bare enter and exit on a block made once
// is no form an example writes: the lower bound of a nesting level. The
// forms built on them beside their own peers: a C++ report beside the C one,
// a share entered and left beside the C nesting level and Open CASCADE's
// scope, and a step of a share of 100 relayed steps beside a step of Open
// CASCADE's sub-range and of GDAL's scaled chain.
#include <benchmark/benchmark.h>

#include "ostd_progress.h"
#include "ostd/progress/core.hpp"
#include "ostd/progress/share.hpp"
#include "support/limit_loop.hpp"
#include "support/opaque.hpp"
#include "support/process_state.hpp"
#include "support/tracked_work.hpp"

#ifdef OSTD_BENCH_HAVE_GDAL
#    include <cpl_progress.h>
#endif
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

// The C++ forms inside running work under a C++ client, with an estimate so
// large that no report measured notifies the client.
struct CppWork {
    progress::Callback<void (*)(float)> counter{[](float) { ++bench::g_notifications; }};
    progress::CallbackScope listening{counter};
    progress::TrackerScope outer;
    CppWork() { outer.reportEstimate(bench::kHugeEstimate); }
};

void cppReport(benchmark::State &state) {
    CppWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state)
        benchmark::DoNotOptimize(work.outer.reportWork(1.0));
    if (bench::g_notifications != sentBefore) state.SkipWithError("a silent report notified");
}

// A share entered and left with no sub-operation: the tracker lent and given
// back, the share's one report at its exit.
void shareEnterExit(benchmark::State &state) {
    CppWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state) {
        progress::ShareScope share{work.outer, 1.0};
        benchmark::DoNotOptimize(&share);
    }
    if (bench::g_notifications != sentBefore) state.SkipWithError("a share notified the client");
}

// A share whose sub-operation takes 100 steps, each a notification relayed
// into the enclosing block (per step, the share's entry and exit included).
void shareStep(benchmark::State &state) {
    CppWork work;
    const std::int64_t sentBefore = bench::g_notifications;
    for (auto _ : state) {
        progress::ShareScope share{work.outer, 1.0};
        progress::TrackerScope sub;
        sub.reportEstimate(100.0);
        for (int i = 0; i < 100; ++i)
            sub.reportWork(1.0);
    }
    state.SetItemsProcessed(state.iterations() * 100);
    if (bench::g_notifications != sentBefore) state.SkipWithError("a relayed step notified the client");
}

#ifdef OSTD_BENCH_HAVE_GDAL
int CPL_STDCALL trivialProgress(double, const char *, void *) { return TRUE; }

// GDAL's counterpart of a relayed step: a sub-progress scaled into its
// parent's, two levels over a trivial callback.
void gdalScaledStep(benchmark::State &state) {
    void *top = GDALCreateScaledProgress(0.0, 1.0, trivialProgress, nullptr);
    void *sub = GDALCreateScaledProgress(0.0, 1.0, GDALScaledProgress, top);
    double done = 0.0;
    const double total = bench::kHugeEstimate;
    for (auto _ : state) {
        done += 1.0;
        benchmark::DoNotOptimize(GDALScaledProgress(done / total, nullptr, sub));
    }
    GDALDestroyScaledProgress(sub);
    GDALDestroyScaledProgress(top);
}
#endif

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

// Open CASCADE's counterpart of a share of 100 steps: a sub-range of 100
// Next() on the parent's next step (per step).
void occtSubRangeStep(benchmark::State &state) {
    Handle(SilentIndicator) indicator = new SilentIndicator;
    Message_ProgressScope parent(indicator->Start(), "operation", 1e12);
    for (auto _ : state) {
        Message_ProgressScope nested(parent.Next(), nullptr, 100.0);
        for (int i = 0; i < 100; ++i)
            nested.Next();
        benchmark::DoNotOptimize(&nested);
    }
    state.SetItemsProcessed(state.iterations() * 100);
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
    registerInBothStates("BM_State_CppReport", cppReport);
    registerInBothStates("BM_State_ShareEnterExit", shareEnterExit);
    registerInBothStates("BM_State_ShareStep", shareStep);
#ifdef OSTD_BENCH_HAVE_GDAL
    registerInBothStates("BM_State_GdalScaledStep", gdalScaledStep);
#endif
#ifdef OSTD_BENCH_HAVE_OCCT
    registerInBothStates("BM_State_NestingOcctNamed", nestingOcctNamed);
    registerInBothStates("BM_State_OcctSubRangeStep", occtSubRangeStep);
#endif
    return true;
}();

} // namespace
