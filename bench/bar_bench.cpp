// SPDX-License-Identifier: MIT
// The ready bar's cost: per notification (every report below moves the
// fraction by half, so each one reaches the client) beside a client that only
// counts, with the bar's own thread drawing and without it; and per redraw,
// a whole line with a label path formatted and written to /dev/null as if
// it were a terminal.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ostd/progress/bar.hpp"

namespace {

namespace progress = ostd::progress;

std::FILE *devNull() {
    static std::FILE *const file = std::fopen("/dev/null", "w");
    return file;
}

// Reports that each notify: the work done swings by half the estimate.
template <class Client> void notifyEveryReport(benchmark::State &state, Client &client) {
    progress::Callback<Client &> callback{client};
    progress::CallbackScope listening{callback};
    progress::TrackerScope work{"bench"};
    work.reportEstimate(1.0);
    double amount = 0.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(work.reportWork(amount));
        amount = -amount;
    }
}

void BM_Bar_NotifiedCountingClient(benchmark::State &state) {
    long count = 0;
    auto counter = [&count](const progress::Notification &) -> progress::Status {
        ++count;
        return 0;
    };
    notifyEveryReport(state, counter);
    benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_Bar_NotifiedCountingClient);

// The default: reports store, the bar's thread draws ten times a second.
void BM_Bar_NotifiedWithItsThread(benchmark::State &state) {
    progress::TerminalBar::Options options;
    options.stream = devNull();
    options.terminal = true;
    options.columns = 100;
    progress::TerminalBar bar(options);
    notifyEveryReport(state, bar);
}
BENCHMARK(BM_Bar_NotifiedWithItsThread);

// No thread: each notification reads the clock and draws when one is due.
void BM_Bar_NotifiedWithoutThread(benchmark::State &state) {
    progress::TerminalBar::Options options;
    options.stream = devNull();
    options.terminal = true;
    options.columns = 100;
    options.background = false;
    progress::TerminalBar bar(options);
    notifyEveryReport(state, bar);
}
BENCHMARK(BM_Bar_NotifiedWithoutThread);

// One redraw per iteration: tick() on a clock a redraw interval further on
// each time, a detailed layout, a path of three labels, one of them CJK.
void BM_Bar_Redraw(benchmark::State &state) {
    double now = 0.0;
    progress::TerminalBar::Options options;
    options.stream = devNull();
    options.terminal = true;
    options.columns = 120;
    options.clock = [&now] { return now; };
    options.steadyTick = true; // a redraw at every interval
    options.layout = progress::TerminalBar::kDetailedLayout;
    options.unit = "B";
    progress::TerminalBar bar(options);
    progress::Callback<progress::TerminalBar &> callback{bar};
    progress::CallbackScope listening{callback};
    progress::TrackerScope work{"copying"};
    work.reportEstimate(1e12);
    const progress::LabelScope folder{"photos/2026"};
    const progress::LabelScope file{"\xe6\x96\x87\xe4\xbb\xb6-0042.jpg"};
    double done = 0.0;
    for (auto _ : state) {
        now += options.redrawSeconds;
        done += 1e9;
        work.reportWork(1e9);
        bar.tick();
    }
    state.counters["lines"] = benchmark::Counter(static_cast<double>(state.iterations()));
    benchmark::DoNotOptimize(done);
}
BENCHMARK(BM_Bar_Redraw);

} // namespace
