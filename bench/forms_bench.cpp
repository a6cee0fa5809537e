// SPDX-License-Identifier: MIT
// The forms users of other progress libraries reach for: a share of the
// enclosing block (entered and left, a report inside it, a sub-operation of
// a hundred relayed steps) beside a plain nested scope, and a loop over a
// tracked range beside the same loop reporting by hand.
#include <benchmark/benchmark.h>

#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/share.hpp"
#include "ostd/progress/track.hpp"
#include "support/tracked_work.hpp"

namespace {

namespace progress = ostd::progress;

// A client and the operation's outer block, in C++ scopes, with an estimate
// so large that the reports measured never notify.
struct CppWork {
    progress::Callback<void (*)(float)> counter{[](float) { ++bench::g_notifications; }};
    progress::CallbackScope listening{counter};
    progress::TrackerScope outer;
    CppWork() { outer.reportEstimate(bench::kHugeEstimate); }
};

// A share entered and left inside running work, with no sub-operation: the
// tracker lent and given back, the share's one report at its exit.
void BM_Forms_ShareEnterExit(benchmark::State &state) {
    CppWork work;
    for (auto _ : state) {
        progress::ShareScope share{work.outer, 1.0};
        benchmark::DoNotOptimize(&share);
    }
}
BENCHMARK(BM_Forms_ShareEnterExit);

// A report that sends nothing, made by a sub-operation's block inside a share.
void BM_Forms_ReportInShare(benchmark::State &state) {
    CppWork work;
    progress::ShareScope share{work.outer, 1.0};
    progress::TrackerScope sub;
    sub.reportEstimate(bench::kHugeEstimate);
    for (auto _ : state)
        benchmark::DoNotOptimize(sub.reportWork(1.0));
}
BENCHMARK(BM_Forms_ReportInShare);

// A share whose sub-operation takes 100 steps, every one a notification
// relayed into the enclosing block (time per step, enter and exit included).
void BM_Forms_ShareOf100Steps(benchmark::State &state) {
    CppWork work;
    for (auto _ : state) {
        progress::share(work.outer, 1.0, [] {
            progress::TrackerScope sub;
            sub.reportEstimate(100.0);
            for (int i = 0; i < 100; ++i)
                sub.reportWork(1.0);
        });
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Forms_ShareOf100Steps);

// The same 100 steps in a plain nested scope: they add to the enclosing
// totals and notify nothing.
void BM_Forms_NestedOf100Steps(benchmark::State &state) {
    CppWork work;
    for (auto _ : state) {
        progress::TrackerScope sub;
        for (int i = 0; i < 100; ++i)
            sub.reportWork(1.0);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Forms_NestedOf100Steps);

// A loop of 1000 items through track() inside running work: a stop poll and
// a count an item, a report where one would notify (none here), the loop's
// block entered and left and the tracker lent and given back (time per item).
void BM_Forms_TrackPerItem(benchmark::State &state) {
    CppWork work;
    const std::vector<int> items(1000, 1);
    for (auto _ : state) {
        int sum = 0;
        for (int item : progress::track(items))
            sum += item;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Forms_TrackPerItem);

// The same loop reporting by hand into a nested scope.
void BM_Forms_ByHandPerItem(benchmark::State &state) {
    CppWork work;
    const std::vector<int> items(1000, 1);
    for (auto _ : state) {
        int sum = 0;
        progress::TrackerScope loop;
        for (int item : items) {
            sum += item;
            loop.reportWork(1.0);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Forms_ByHandPerItem);

} // namespace
