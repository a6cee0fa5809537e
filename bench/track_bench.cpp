// SPDX-License-Identifier: MIT
// A loop over 10^7 ints through track(), beside the same loop plain and
// reporting by hand into a TrackerScope an item, and tqdm's nested form
// (10^4 outer items of 10^3 inner ones), each the outermost operation under
// a client and measured in both process states (support/process_state.hpp).
// Per item: the loop's block, its start and its hundred notifications
// included.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/track.hpp"
#include "support/process_state.hpp"

namespace {

namespace progress = ostd::progress;

constexpr int kItems = 10'000'000;
constexpr int kOuter = 10'000;
constexpr int kInner = kItems / kOuter;

const std::vector<int> &items() {
    static const std::vector<int> values(kItems, 1);
    return values;
}

const std::vector<std::vector<int>> &rows() {
    static const std::vector<std::vector<int>> values(kOuter, std::vector<int>(kInner, 1));
    return values;
}

std::int64_t g_heard = 0;

// A client that counts what it hears: a tracked loop must be heard about a
// hundred times, as a report an item would be.
struct Listening {
    progress::Callback<void (*)(float)> counter{[](float) { ++g_heard; }};
    progress::CallbackScope scope{counter};
};

template <class Loop> void runLoop(benchmark::State &state, Loop loop, bool tracked = true) {
    Listening listening;
    const std::int64_t heardBefore = g_heard;
    for (auto _ : state) {
        std::int64_t sum = loop();
        benchmark::DoNotOptimize(sum);
        if (sum != kItems) state.SkipWithError("the loop lost items");
    }
    const std::int64_t heard = g_heard - heardBefore;
    if (tracked && heard < 90 * state.iterations()) state.SkipWithError("the client heard less than a loop's steps");
    if (!tracked && heard != 0) state.SkipWithError("the plain loop was heard");
    state.counters["heard"] = benchmark::Counter(static_cast<double>(heard) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * kItems);
}

void plainLoop(benchmark::State &state) {
    runLoop(state, [] {
        std::int64_t sum = 0;
        for (int item : items())
            sum += item;
        return sum;
    }, false);
}

void trackLoop(benchmark::State &state) {
    runLoop(state, [] {
        std::int64_t sum = 0;
        for (int item : progress::track(items()))
            sum += item;
        return sum;
    });
}

// The report an item a hand-written loop makes, placed as track() places its own.
void byHandLoop(benchmark::State &state) {
    runLoop(state, [] {
        std::int64_t sum = 0;
        if (progress::threadNeedsExtraEstimate()) progress::resetThread();
        progress::TrackerScope loop;
        loop.reportEstimate(kItems);
        for (int item : items()) {
            sum += item;
            loop.reportWork(1.0);
        }
        return sum;
    });
}

void nestedTrackLoop(benchmark::State &state) {
    runLoop(state, [] {
        std::int64_t sum = 0;
        for (const std::vector<int> &row : progress::track(rows()))
            for (int item : progress::track(row))
                sum += item;
        return sum;
    });
}

void nestedPlainLoop(benchmark::State &state) {
    runLoop(state, [] {
        std::int64_t sum = 0;
        for (const std::vector<int> &row : rows())
            for (int item : row)
                sum += item;
        return sum;
    }, false);
}

const bool registered = [] {
    using bench::registerInBothStates;
    registerInBothStates("BM_Track_PlainLoop", plainLoop);
    registerInBothStates("BM_Track_Flat", trackLoop);
    registerInBothStates("BM_Track_ByHandScopeReport", byHandLoop);
    registerInBothStates("BM_Track_NestedPlainLoop", nestedPlainLoop);
    registerInBothStates("BM_Track_Nested", nestedTrackLoop);
    return true;
}();

} // namespace
