// SPDX-License-Identifier: MIT
// Qt's QPromise::setProgressValue with a range, the value rising by one each
// report as the fraction of an operation does.
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <benchmark/benchmark.h>

#include <climits>

namespace {

void BM_Peer_QtSetProgressValue(benchmark::State &state) {
    QPromise<void> promise;
    QFuture<void> future = promise.future();
    promise.start();
    promise.setProgressRange(0, INT_MAX);
    int value = 0;
    for (auto _ : state) {
        if (value == INT_MAX) { // far beyond benchmark lengths at tens of ns a report
            state.SkipWithError("the progress range ran out");
            break;
        }
        promise.setProgressValue(++value);
    }
    promise.finish();
    benchmark::DoNotOptimize(future.progressValue());
}
BENCHMARK(BM_Peer_QtSetProgressValue);

} // namespace
