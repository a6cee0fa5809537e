// SPDX-License-Identifier: MIT
// A notification through the UI client, beside the same notification through
// a callable that only counts: what keeping the value, the label path and
// the state for a poller adds; and what a poll costs the UI thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/ui.hpp"
#include "support/tracked_work.hpp"

namespace {

namespace progress = ostd::progress;

// Every report notifies, as in BM_Report_Notifying: the work done swings
// between half the estimate and nothing.
// `notified()` says how many notifications the client has had.
template <class Client, class Notified>
void notifyEveryReport(benchmark::State &state, Client &client, Notified &&notified) {
    progress::Callback<Client &> callback{client};
    progress::CallbackScope listening{callback};
    progress::TrackerScope work;
    work.reportEstimate(1.0);
    const std::int64_t before = notified();
    double amount = 0.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(work.reportWork(amount));
        amount = -amount;
    }
    if (notified() - before < static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("not every report notified");
}

struct Counter {
    std::int64_t notified = 0;
    void operator()(float) { ++notified; }
};

// The counting callable: the baseline.
void BM_Ui_NotifyingCounter(benchmark::State &state) {
    Counter counter;
    notifyEveryReport(state, counter, [&] { return counter.notified; });
}
BENCHMARK(BM_Ui_NotifyingCounter);

// The UI client counts what it kept in its generations.
auto kept(const progress::UiClient &ui) {
    return [&ui] { return static_cast<std::int64_t>(ui.poll().generation()); };
}

// The UI client with no label, then with a path of three labels (46 bytes).
void BM_Ui_NotifyingUiClient(benchmark::State &state) {
    progress::UiClient ui;
    notifyEveryReport(state, ui, kept(ui));
}
BENCHMARK(BM_Ui_NotifyingUiClient);

void BM_Ui_NotifyingUiClientUnderLabels(benchmark::State &state) {
    const progress::LabelScope job{"checksum tree"};
    const progress::LabelScope folder{"src/library"};
    const progress::LabelScope file{"src/library/main.c"};
    progress::UiClient ui;
    notifyEveryReport(state, ui, kept(ui));
    if (ui.poll().label() != "checksum tree / src/library / src/library/main.c") state.SkipWithError("label lost");
}
BENCHMARK(BM_Ui_NotifyingUiClientUnderLabels);

// The same while another thread polls as fast as it can: the worker's copy
// and the poller's read share the record's cache lines.
void BM_Ui_NotifyingUiClientUnderLabelsPolled(benchmark::State &state) {
    const progress::LabelScope job{"checksum tree"};
    const progress::LabelScope folder{"src/library"};
    const progress::LabelScope file{"src/library/main.c"};
    progress::UiClient ui;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> polls{0};
    std::thread poller([&] {
        progress::UiSnapshot shown;
        std::int64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            ui.poll(shown);
            ++n;
        }
        polls.store(n);
    });
    notifyEveryReport(state, ui, kept(ui));
    stop.store(true);
    poller.join();
    state.counters["polls"] = benchmark::Counter(static_cast<double>(polls.load()));
}
BENCHMARK(BM_Ui_NotifyingUiClientUnderLabelsPolled)->UseRealTime();

// A poll with a notification newer than the snapshot each time (the copy
// out), and a poll that finds nothing new (a timer tick between
// notifications).
void BM_Ui_PollFresh(benchmark::State &state) {
    const progress::LabelScope job{"checksum tree"};
    const progress::LabelScope file{"src/library/main.c"};
    progress::UiClient ui;
    progress::Callback<progress::UiClient &> callback{ui};
    progress::CallbackScope listening{callback};
    progress::TrackerScope work; // its start notification is the one kept
    for (auto _ : state) {
        benchmark::DoNotOptimize(ui.poll());
    }
}
BENCHMARK(BM_Ui_PollFresh);

void BM_Ui_PollNothingNew(benchmark::State &state) {
    progress::UiClient ui;
    progress::Callback<progress::UiClient &> callback{ui};
    progress::CallbackScope listening{callback};
    progress::TrackerScope work;
    progress::UiSnapshot shown;
    ui.poll(shown);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ui.poll(shown));
    }
}
BENCHMARK(BM_Ui_PollNothingNew);

} // namespace
