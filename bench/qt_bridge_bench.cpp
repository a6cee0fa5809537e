// SPDX-License-Identifier: MIT
// The Qt bridge under its GUI thread's event loop, on the offscreen platform
// unless the environment names another: what a notification costs the
// worker under a Bridge, beside a Callback that only counts; how soon a
// value reaches a handler on the GUI thread; and a GUI thread blocked for
// 50 ms, which must neither slow the worker nor leave a backlog of calls.
//
// The GUI thread is the benchmark's own (the main thread, where the
// QApplication lives); the work runs on a pool of one thread through
// Bridge::run(), the counting baseline on the same pool. Each row checks
// what it measures: a report that did not notify, a value the handler never
// heard, a handler that was not left with the latest value, or more than
// one catching-up call after the block fail the row.
#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QFutureWatcher>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QProgressDialog>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/adapters/qt.hpp"
#include "ostd/progress/ui.hpp"

namespace {

namespace progress = ostd::progress;
using progress::qt::Bridge;
using Clock = std::chrono::steady_clock;

QThreadPool *g_pool = nullptr; // one worker thread, kept for the whole run

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs the GUI thread's event loop until `future` has finished, then
// delivers what was posted before it finished.
template <class T> T whileGuiRuns(QFuture<T> future) {
    QEventLoop loop;
    QFutureWatcher<T> watcher;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished()) loop.exec();
    QCoreApplication::processEvents();
    return future.result();
}

// Runs the event loop until `done()`, or for at most `limit`; says which.
template <class Done> bool processEventsUntil(Done &&done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Three labels, 46 bytes joined, as the UI client's benchmark has them.
constexpr std::string_view kLabelPath = "checksum tree / src/library / src/library/main.c";

struct Counter {
    std::int64_t notified = 0;
    void operator()(float) { ++notified; }
};

constexpr int kBatch = 20000;

// One operation of kBatch reports on the worker, each notifying (the work
// swings between half the estimate and nothing); the reports' time in ns.
double timedBatch() {
    progress::TrackerScope work;
    work.reportEstimate(1.0);
    double amount = 0.5;
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(work.reportWork(amount));
        amount = -amount;
    }
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

double timedBatchUnderLabels() {
    const progress::LabelScope job{"checksum tree"};
    const progress::LabelScope folder{"src/library"};
    const progress::LabelScope file{"src/library/main.c"};
    return timedBatch();
}

// Iteration time: one batch as the worker timed it; report_ns the mean
// time of one report in it.
void recordBatches(benchmark::State &state, double totalNs) {
    state.counters["report_ns"] = totalNs / (static_cast<double>(state.iterations()) * kBatch);
}

// (1) The counting baseline: the same batch under a Callback over a counter,
// on the same pool thread, the GUI thread in its event loop meanwhile.
void BM_Qt_NotifyingCounter(benchmark::State &state) {
    Counter counter;
    double total = 0;
    for (auto _ : state) {
        const double ns = whileGuiRuns(QtConcurrent::run(g_pool, [&counter] {
            progress::Callback<Counter &> callback{counter};
            progress::CallbackScope listening{callback};
            return timedBatch();
        }));
        state.SetIterationTime(ns * 1e-9);
        total += ns;
    }
    if (counter.notified < static_cast<std::int64_t>(state.iterations()) * kBatch)
        state.SkipWithError("not every report notified");
    recordBatches(state, total);
}
BENCHMARK(BM_Qt_NotifyingCounter)->UseManualTime();

// (1) The same batch under a bare UiClient that nobody polls, without labels
// (range 0) and under a path of three (range 1): what the Bridge adds to
// the record it keeps is the rest.
void BM_Qt_NotifyingUiClient(benchmark::State &state) {
    const bool labelled = state.range(0) != 0;
    progress::UiClient ui;
    double total = 0;
    for (auto _ : state) {
        const double ns = whileGuiRuns(QtConcurrent::run(g_pool, [&ui, labelled] {
            progress::Callback<progress::UiClient &> callback{ui};
            progress::CallbackScope listening{callback};
            return labelled ? timedBatchUnderLabels() : timedBatch();
        }));
        state.SetIterationTime(ns * 1e-9);
        total += ns;
    }
    if (ui.poll().generation() < static_cast<std::uint64_t>(state.iterations()) * kBatch)
        state.SkipWithError("not every report notified");
    recordBatches(state, total);
}
BENCHMARK(BM_Qt_NotifyingUiClient)->Arg(0)->Arg(1)->UseManualTime();

// (1) The same batch under a Bridge with a handler, without labels
// (range 0) and under a path of three (range 1). shows_per_1000: handler
// calls per thousand notifications, each one a queued call the worker
// posted.
void BM_Qt_NotifyingQtProgress(benchmark::State &state) {
    const bool labelled = state.range(0) != 0;
    Bridge bridge;
    std::int64_t shows = 0;
    progress::UiSnapshot last;
    bridge.onChange(nullptr, [&](const progress::UiSnapshot &snapshot) {
        ++shows;
        last = snapshot;
    });
    double total = 0;
    for (auto _ : state) {
        const double ns = whileGuiRuns(bridge.run(labelled ? timedBatchUnderLabels : timedBatch, g_pool));
        state.SetIterationTime(ns * 1e-9);
        total += ns;
    }
    // Each batch kept its start, kBatch reports and its end.
    const auto kept = bridge.client().poll().generation();
    const auto expected = static_cast<std::uint64_t>(state.iterations()) * (kBatch + 2);
    if (kept < expected) {
        state.SkipWithError("not every report notified");
    } else if (last.generation() != kept || last.state() != progress::UiState::completed) {
        state.SkipWithError("the handler was not left with the last notification");
    } else if (labelled && last.label() != kLabelPath) {
        state.SkipWithError("the handler heard another label path");
    }
    recordBatches(state, total);
    state.counters["shows_per_1000"] = 1000.0 * static_cast<double>(shows) / static_cast<double>(kept);
}
BENCHMARK(BM_Qt_NotifyingQtProgress)->Arg(0)->Arg(1)->UseManualTime();

// (2) From a notification on the worker to the handler on the GUI thread,
// which waits in its event loop: one notification at a time, the next
// 200 us after the handler heard the last. Range 1: a QProgressDialog is
// attached too (it is updated before the handlers are called).
constexpr int kSamples = 2000;

void BM_Qt_HandlerLatency(benchmark::State &state) {
    Bridge bridge;
    QProgressDialog dialog{"Copying", "Cancel", 0, 1000};
    if (state.range(0) != 0) bridge.attach(&dialog);
    std::atomic<std::uint64_t> heard{0};
    std::atomic<std::int64_t> heardAt{0};
    bridge.onChange(nullptr, [&](const progress::UiSnapshot &snapshot) {
        heardAt.store(nowNs(), std::memory_order_relaxed);
        heard.store(snapshot.generation(), std::memory_order_release);
    });
    const progress::UiClient &ui = bridge.client();
    std::vector<double> latencies, costs;
    latencies.reserve(static_cast<std::size_t>(kSamples) * static_cast<std::size_t>(state.max_iterations));
    costs.reserve(latencies.capacity());
    const char *fault = nullptr;
    for (auto _ : state) {
        fault = whileGuiRuns(bridge.run(
            [&]() -> const char * {
                progress::TrackerScope work;
                work.reportEstimate(1.0);
                double amount = 0.5;
                for (int i = 0; i < kSamples; ++i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    const std::uint64_t wanted = ui.poll().generation() + 1;
                    const std::int64_t start = nowNs();
                    work.reportWork(amount);
                    costs.push_back(static_cast<double>(nowNs() - start));
                    amount = -amount;
                    if (ui.poll().generation() != wanted) return "a report did not notify";
                    const auto until = Clock::now() + std::chrono::seconds(1);
                    while (heard.load(std::memory_order_acquire) < wanted) {
                        if (Clock::now() > until) return "a value did not reach the handler within a second";
                        std::this_thread::yield();
                    }
                    latencies.push_back(static_cast<double>(heardAt.load(std::memory_order_relaxed) - start));
                }
                return nullptr;
            },
            g_pool));
        if (fault != nullptr) break;
    }
    if (fault != nullptr) {
        state.SkipWithError(fault);
        return;
    }
    const auto at = [](std::vector<double> &samples, double share) {
        std::sort(samples.begin(), samples.end());
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * samples.size()))] * 1e-3;
    };
    state.counters["median_us"] = at(latencies, 0.5);
    state.counters["p99_us"] = at(latencies, 0.99);
    state.counters["worst_us"] = latencies.back() * 1e-3;
    state.counters["samples"] = static_cast<double>(latencies.size());
    // The worker's side of one such notification: the record kept and the
    // queued call posted (the GUI thread had shown the last one).
    state.counters["posting_report_us"] = at(costs, 0.5);
}
BENCHMARK(BM_Qt_HandlerLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// (3) The worker reports for 50 ms with the GUI thread free, then for the
// 50 ms that the GUI thread is blocked in a queued call the worker posted:
// the report's cost in each phase, and the handler calls after the block
// until the handler holds the latest value (one: the wake-up posted at the
// block's start; two if a report raced the block's end).
constexpr auto kPhase = std::chrono::milliseconds(50);

struct BlockRun {
    double freeNs = 0, blockedNs = 0;
    std::int64_t freeReports = 0, blockedReports = 0;
    const char *fault = nullptr;
};

void BM_Qt_BlockedGui(benchmark::State &state) {
    Bridge bridge;
    std::int64_t calls = 0; // GUI thread only
    std::atomic<std::int64_t> callsAtBlockEnd{0};
    std::atomic<std::uint64_t> heard{0};
    std::atomic<std::int64_t> heardAt{0};
    bridge.onChange(nullptr, [&](const progress::UiSnapshot &snapshot) {
        ++calls;
        heardAt.store(nowNs(), std::memory_order_relaxed);
        heard.store(snapshot.generation(), std::memory_order_release);
    });
    const progress::UiClient &ui = bridge.client();
    QCoreApplication *application = QCoreApplication::instance();
    BlockRun total;
    std::int64_t worstCalls = 0;
    double caughtUpNs = 0, worstCaughtUpNs = 0;
    for (auto _ : state) {
        std::atomic<bool> blocked{false};
        std::atomic<std::int64_t> blockEndedAt{0};
        const BlockRun run = whileGuiRuns(bridge.run(
            [&] {
                BlockRun result;
                progress::TrackerScope work;
                work.reportEstimate(1.0);
                double amount = 0.5;
                const auto report = [&] {
                    benchmark::DoNotOptimize(work.reportWork(amount));
                    amount = -amount;
                };
                // Both phases run the same loop, until a flag the GUI thread
                // clears: here a timer's, then the block's.
                std::atomic<bool> freePhase{true};
                QMetaObject::invokeMethod(
                    application,
                    [&] { QTimer::singleShot(kPhase, application, [&] { freePhase.store(false, std::memory_order_relaxed); }); },
                    Qt::QueuedConnection);
                auto start = Clock::now();
                while (freePhase.load(std::memory_order_relaxed)) {
                    report();
                    ++result.freeReports;
                }
                result.freeNs = static_cast<double>((Clock::now() - start).count());

                QMetaObject::invokeMethod(
                    application,
                    [&] {
                        blocked.store(true, std::memory_order_release);
                        std::this_thread::sleep_for(kPhase);
                        callsAtBlockEnd.store(calls, std::memory_order_relaxed);
                        blockEndedAt.store(nowNs(), std::memory_order_relaxed);
                        blocked.store(false, std::memory_order_release);
                    },
                    Qt::QueuedConnection);
                while (!blocked.load(std::memory_order_acquire)) std::this_thread::yield();
                start = Clock::now();
                while (blocked.load(std::memory_order_relaxed)) {
                    report();
                    ++result.blockedReports;
                }
                result.blockedNs = static_cast<double>((Clock::now() - start).count());

                // Still running: the latest is a running value, which the
                // handler must hear without a later notification.
                const std::uint64_t latest = ui.poll().generation();
                const auto until = Clock::now() + std::chrono::seconds(1);
                while (heard.load(std::memory_order_acquire) < latest) {
                    if (Clock::now() > until) {
                        result.fault = "the handler was left with a stale value after the block";
                        return result;
                    }
                    std::this_thread::yield();
                }
                return result;
            },
            g_pool));
        if (run.fault != nullptr) {
            state.SkipWithError(run.fault);
            return;
        }
        // Calls after the block up to the one that heard the latest value
        // (the end's call, once the work left, is not counted).
        const std::int64_t after = calls - callsAtBlockEnd.load() - 1;
        worstCalls = std::max(worstCalls, after);
        const double caughtUp = static_cast<double>(heardAt.load() - blockEndedAt.load());
        caughtUpNs += caughtUp;
        worstCaughtUpNs = std::max(worstCaughtUpNs, caughtUp);
        total.freeNs += run.freeNs;
        total.blockedNs += run.blockedNs;
        total.freeReports += run.freeReports;
        total.blockedReports += run.blockedReports;
    }
    const double freeNs = total.freeNs / static_cast<double>(total.freeReports);
    const double blockedNs = total.blockedNs / static_cast<double>(total.blockedReports);
    state.counters["free_report_ns"] = freeNs;
    state.counters["blocked_report_ns"] = blockedNs;
    state.counters["reports_in_block"] = static_cast<double>(total.blockedReports) / static_cast<double>(state.iterations());
    state.counters["calls_after_block"] = static_cast<double>(worstCalls);
    state.counters["caught_up_us"] = caughtUpNs * 1e-3 / static_cast<double>(state.iterations());
    state.counters["worst_caught_up_us"] = worstCaughtUpNs * 1e-3;
    if (worstCalls > 2) {
        state.SkipWithError("a backlog: more than two handler calls after the block");
    } else if (blockedNs > 2.0 * freeNs) {
        state.SkipWithError("the worker's reports slowed while the GUI thread was blocked");
    }
}
BENCHMARK(BM_Qt_BlockedGui)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pinned by taskset to two CPUs or more, the GUI thread takes the first and
// the pool's thread the second, so that every row has the same placement: a
// wake-up always crosses from one CPU to the other. Pinned to one, both
// share it; not pinned, the scheduler places them (no CPU is taken that the
// caller did not name). Says which, for the output's context.
std::string placeThreads(QThreadPool &pool) {
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not placed";
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (cpus.size() == 1) return "GUI thread and worker share CPU " + std::to_string(cpus.front());
    if (cpus.empty() || static_cast<long>(cpus.size()) >= sysconf(_SC_NPROCESSORS_ONLN)) return "not placed";
    const auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    };
    const bool gui = pin(cpus[0]);
    const bool worker = QtConcurrent::run(&pool, [&] { return pin(cpus[1]); }).result();
    if (!gui || !worker) return "not placed";
    return "GUI thread on CPU " + std::to_string(cpus[0]) + ", worker on CPU " + std::to_string(cpus[1]);
#else
    (void)pool;
    return "not placed";
#endif
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    char name[] = "ostd_bench_qt";
    char *qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    pool.setExpiryTimeout(-1); // the same worker thread for every row
    g_pool = &pool;
    benchmark::AddCustomContext("placement", placeThreads(pool));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
