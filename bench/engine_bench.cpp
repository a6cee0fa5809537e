// SPDX-License-Identifier: MIT
// The parallel loops with progress against the same loops without it: the
// overhead with bodies of about 100 ns under automatic chunking, the number
// of notifications a client hears, and how soon a stop reaches every thread.
//
// Each engine's pair runs the same bodies over the same range, on 1 thread
// (where the processor time per body is the loop's own cost, little moved
// by a loaded machine) and on N, the processors the process may run on (15
// on the machine of docs/performance.md; `taskset -c 2-14` makes it 13);
// the figures to compare are the times of the two rows (and the counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <execution>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include "ostd/progress/execution.hpp"
#include "ostd/progress/openmp.hpp"
#include "ostd/progress/tbb.hpp"
#include "support/cores.hpp"

namespace {

namespace progress = ostd::progress;
using Clock = std::chrono::steady_clock;

// 10^7; OSTD_BENCH_ITERATIONS sets another count (10^8: a cost a loop pays
// once shrinks tenfold against the bodies').
std::int64_t iterationsWanted() {
    const char *wanted = std::getenv("OSTD_BENCH_ITERATIONS");
    const long long n = wanted != nullptr ? std::atoll(wanted) : 0;
    return n > 0 ? static_cast<std::int64_t>(n) : std::int64_t{10'000'000};
}
const std::int64_t kIterations = iterationsWanted();
// The stop's loops and the pairs' many-thread rows run on every processor
// the process may run on; the pairs also on 1.
const int kThreads = ostd_bench::availableCores();

// A dependent chain of `Steps` multiply-adds the compiler cannot shorten:
// 86 steps are about 75 ns on this machine, 22 about 10 ns (bench/run
// prints BM_Body_Alone, each body's own cost). The 10 ns bodies are where
// the progress code beside the body's own shows: the body must come out as
// in the plain loop, its constants in registers.
template <int Steps> inline double body(std::int64_t i) {
    double x = static_cast<double>(i & 1023);
    for (int k = 0; k < Steps; ++k)
        x = x * 0.999999 + 0.5;
    return x;
}
constexpr int kLong = 86, kShort = 22;

std::vector<double> &output() {
    static std::vector<double> out(static_cast<std::size_t>(kIterations));
    return out;
}

template <int Steps> void BM_Body_Alone(benchmark::State &state) {
    std::int64_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(body<Steps>(i++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Body_Alone<kLong>);
BENCHMARK(BM_Body_Alone<kShort>);

// A listening client that counts what it hears.
struct Listening {
    int notifications = 0;
    progress::Callback<std::function<progress::Status(float)>> callback{[this](float) -> progress::Status {
        ++notifications;
        return 0;
    }};
    progress::CallbackScope scope{callback};
};

void reportNotifications(benchmark::State &state, int notifications, std::int64_t loops) {
    state.counters["notifications"] = loops > 0 ? static_cast<double>(notifications) / static_cast<double>(loops) : 0;
}

// Times `loop()`, a loop with progress over kIterations, under a listening
// client: the items per second, and the notifications the client heard a
// loop.
template <class Loop> void timeWithProgress(benchmark::State &state, const Loop &loop) {
    Listening listening;
    std::int64_t loops = 0;
    for (auto _ : state) {
        loop();
        benchmark::ClobberMemory();
        ++loops;
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
    reportNotifications(state, listening.notifications, loops);
}

// ---- What a body costs the loop ------------------------------------------
// On one thread, bodies of a store each: the difference between the two
// rows per iteration is what the count adds to every body (the relays and
// checkpoints included, spread over the iterations), in nanoseconds, which
// a loaded machine moves less than the long loops' times.

void BM_PerBody_Tbb(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 1);
    std::vector<double> &out = output();
    const bool withProgress = state.range(0) != 0;
    Listening listening;
    for (auto _ : state) {
        if (withProgress) {
            progress::tbbParallelFor(std::int64_t{0}, kIterations, [&](std::int64_t i) {
                out[static_cast<std::size_t>(i)] = 0.5 * static_cast<double>(i);
            });
        } else {
            tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, kIterations),
                              [&](const tbb::blocked_range<std::int64_t> &r) {
                                  for (std::int64_t i = r.begin(); i != r.end(); ++i)
                                      out[static_cast<std::size_t>(i)] = 0.5 * static_cast<double>(i);
                              });
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_PerBody_Tbb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PerBody_OpenMp(benchmark::State &state) {
    std::vector<double> &out = output();
    const bool withProgress = state.range(0) != 0;
    Listening listening;
    for (auto _ : state) {
        if (withProgress) {
            progress::ompParallelFor(
                std::int64_t{0}, kIterations,
                [&](std::int64_t i) { out[static_cast<std::size_t>(i)] = 0.5 * static_cast<double>(i); },
                {omp_sched_static, 0}, 1);
        } else {
#pragma omp parallel for schedule(static) num_threads(1)
            for (std::int64_t i = 0; i < kIterations; ++i)
                out[static_cast<std::size_t>(i)] = 0.5 * static_cast<double>(i);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_PerBody_OpenMp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- TBB ------------------------------------------------------------------

template <int Steps> void BM_Tbb_Plain(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    std::vector<double> &out = output();
    for (auto _ : state) {
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, kIterations),
                          [&](const tbb::blocked_range<std::int64_t> &r) {
                              for (std::int64_t i = r.begin(); i != r.end(); ++i)
                                  out[static_cast<std::size_t>(i)] = body<Steps>(i);
                          });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK_TEMPLATE(BM_Tbb_Plain, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Tbb_Plain, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

template <int Steps> void BM_Tbb_Progress(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    std::vector<double> &out = output();
    timeWithProgress(state, [&] {
        progress::tbbParallelFor(std::int64_t{0}, kIterations,
                                 [&](std::int64_t i) { out[static_cast<std::size_t>(i)] = body<Steps>(i); });
    });
}
BENCHMARK_TEMPLATE(BM_Tbb_Progress, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Tbb_Progress, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

template <int Steps> void BM_Tbb_ProgressRange(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    std::vector<double> &out = output();
    timeWithProgress(state, [&] {
        progress::tbbParallelFor(tbb::blocked_range<std::int64_t>(0, kIterations),
                                 [&](const tbb::blocked_range<std::int64_t> &r) {
                                     for (std::int64_t i = r.begin(); i != r.end(); ++i)
                                         out[static_cast<std::size_t>(i)] = body<Steps>(i);
                                 });
    });
}
BENCHMARK_TEMPLATE(BM_Tbb_ProgressRange, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Tbb_ProgressRange, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- OpenMP ---------------------------------------------------------------

template <int Steps> void BM_OpenMp_Plain(benchmark::State &state) {
    const auto kind = static_cast<omp_sched_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    std::vector<double> &out = output();
    omp_set_schedule(kind, 0);
    for (auto _ : state) {
#pragma omp parallel for schedule(runtime) num_threads(threads)
        for (std::int64_t i = 0; i < kIterations; ++i)
            out[static_cast<std::size_t>(i)] = body<Steps>(i);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK_TEMPLATE(BM_OpenMp_Plain, kLong)
    ->ArgsProduct({{omp_sched_static, omp_sched_dynamic, omp_sched_guided}, {1, kThreads}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_OpenMp_Plain, kShort)
    ->ArgsProduct({{omp_sched_static, omp_sched_dynamic, omp_sched_guided}, {1, kThreads}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <int Steps> void BM_OpenMp_Progress(benchmark::State &state) {
    const auto kind = static_cast<omp_sched_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    std::vector<double> &out = output();
    timeWithProgress(state, [&] {
        progress::ompParallelFor(
            std::int64_t{0}, kIterations, [&](std::int64_t i) { out[static_cast<std::size_t>(i)] = body<Steps>(i); },
            {kind, 0}, threads);
    });
}
BENCHMARK_TEMPLATE(BM_OpenMp_Progress, kLong)
    ->ArgsProduct({{omp_sched_static, omp_sched_dynamic, omp_sched_guided}, {1, kThreads}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_OpenMp_Progress, kShort)
    ->ArgsProduct({{omp_sched_static, omp_sched_dynamic, omp_sched_guided}, {1, kThreads}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Standard algorithms (libstdc++ on TBB) ---------------------------------

std::vector<std::int64_t> &indices() {
    static std::vector<std::int64_t> all = [] {
        std::vector<std::int64_t> v(static_cast<std::size_t>(kIterations));
        std::iota(v.begin(), v.end(), std::int64_t{0});
        return v;
    }();
    return all;
}

template <int Steps> void BM_ForEach_Plain(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    std::vector<double> &out = output();
    const std::vector<std::int64_t> &all = indices();
    for (auto _ : state) {
        std::for_each(std::execution::par, all.begin(), all.end(),
                      [&](std::int64_t i) { out[static_cast<std::size_t>(i)] = body<Steps>(i); });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK_TEMPLATE(BM_ForEach_Plain, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ForEach_Plain, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

template <int Steps> void BM_ForEach_Progress(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    std::vector<double> &out = output();
    const std::vector<std::int64_t> &all = indices();
    timeWithProgress(state, [&] {
        progress::forEach(std::execution::par, all.begin(), all.end(),
                          [&](std::int64_t i) { out[static_cast<std::size_t>(i)] = body<Steps>(i); });
    });
}
BENCHMARK_TEMPLATE(BM_ForEach_Progress, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ForEach_Progress, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

template <int Steps> void BM_TransformReduce_Plain(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    const std::vector<std::int64_t> &all = indices();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            std::transform_reduce(std::execution::par, all.begin(), all.end(), 0.0, std::plus<>(), body<Steps>));
    state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK_TEMPLATE(BM_TransformReduce_Plain, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TransformReduce_Plain, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

template <int Steps> void BM_TransformReduce_Progress(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    const std::vector<std::int64_t> &all = indices();
    timeWithProgress(state, [&] {
        benchmark::DoNotOptimize(
            progress::transformReduce(std::execution::par, all.begin(), all.end(), 0.0, std::plus<>(), body<Steps>));
    });
}
BENCHMARK_TEMPLATE(BM_TransformReduce_Progress, kLong)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_TransformReduce_Progress, kShort)->Arg(1)->Arg(kThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The stop ---------------------------------------------------------------
// A loop far too long to end, on N threads; 20 ms in, once every thread
// has begun bodies, another thread asks the client's stop
// (Callback::requestStop, as a signal handler would).
// Measured: from the request to the end of the last body any thread ran
// after it (the latest a thread went on), and to the call's throw (every
// thread has left, the engine is done).

// Each thread's own record of the stop, on a line of its own: the bodies it
// began after the request, when it first began one then, and when its last
// ended. From a thread's first body after the request to its last is the
// stop's reach on a thread that runs; until that first body the thread may
// not have been running at all (on a loaded machine, a thread that shares
// its processor waits out the other's time slice, a few milliseconds).
struct alignas(64) ThreadStop {
    std::atomic<bool> running{false}; // has begun a body of this loop
    std::int64_t begunAfter = 0, firstStart = 0, lastEnd = 0;
    // With OSTD_BENCH_STOP_TRACE set: when the thread's last body before the
    // request began, and its processor and context switches then and at its
    // first body after the request (did it run at the request? was it taken
    // off its processor?).
    std::int64_t lastStartBefore = 0, sampledAt = 0;
    int cpuBefore = -1, cpuAfter = -1;
    long tid = 0;
    long switchedBefore = 0, preemptedBefore = 0, switchedAfter = 0, preemptedAfter = 0;
};
constexpr int kSlots = 256;
int threadSlot() {
    static std::atomic<int> next{0};
    thread_local const int slot = next.fetch_add(1) % kSlots;
    return slot;
}

const bool kTraceStops = std::getenv("OSTD_BENCH_STOP_TRACE") != nullptr;

// The calling thread's voluntary and involuntary context switches so far.
void contextSwitches(long &voluntary, long &involuntary) {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    voluntary = usage.ru_nvcsw;
    involuntary = usage.ru_nivcsw;
}

struct StopWatch {
    std::atomic<bool> asked{false};
    std::atomic<std::int64_t> askedAt{0};
    std::vector<ThreadStop> threads = std::vector<ThreadStop>(kSlots);

    static std::int64_t now() { return Clock::now().time_since_epoch().count(); }
    void bodyStarted() {
        ThreadStop &mine = threads[static_cast<std::size_t>(threadSlot())];
        if (!asked.load(std::memory_order_relaxed)) {
            if (!mine.running.load(std::memory_order_relaxed)) mine.running.store(true, std::memory_order_relaxed);
            if (kTraceStops) {
                mine.lastStartBefore = now();
                // Once a millisecond or so: where it runs, and how often it was switched.
                if ((mine.lastStartBefore >> 20) != (mine.sampledAt >> 20) || mine.cpuBefore < 0) {
                    mine.sampledAt = mine.lastStartBefore;
                    mine.cpuBefore = sched_getcpu();
                    mine.tid = static_cast<long>(syscall(SYS_gettid));
                    contextSwitches(mine.switchedBefore, mine.preemptedBefore);
                }
            }
            return;
        }
        if (mine.begunAfter++ == 0) {
            mine.firstStart = now();
            if (kTraceStops) {
                mine.cpuAfter = sched_getcpu();
                contextSwitches(mine.switchedAfter, mine.preemptedAfter);
            }
        }
    }
    // Every thread of the loop has begun bodies (a team or an arena takes
    // milliseconds to start on a loaded machine), or `patience` has passed.
    void waitForThreads(int wanted, std::chrono::milliseconds patience) const {
        const Clock::time_point until = Clock::now() + patience;
        while (Clock::now() < until) {
            int running = 0;
            for (const ThreadStop &thread : threads)
                running += thread.running.load(std::memory_order_relaxed) ? 1 : 0;
            if (running >= wanted) return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    void bodyEnded() {
        if (!asked.load(std::memory_order_relaxed)) return;
        threads[static_cast<std::size_t>(threadSlot())].lastEnd = now();
    }
};

// The thread that asks for the stop, as a program's other thread would (a
// window's, a signal's): it sleeps until a loop is given to it, asks 20 ms
// in, once every thread of the loop has begun bodies, and goes back to
// sleep. One for all the loops of a row: a thread made and ended for each
// stop held the processor it took from a loop's thread through its own
// end, 50 to 70 us after the request.
class Asker {
  public:
    using Stoppable = progress::Callback<progress::Status (*)(float)>;
    Asker() : thread_([this] { run(); }) {}
    ~Asker() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Asker(const Asker &) = delete;
    Asker &operator=(const Asker &) = delete;

    void ask(StopWatch &watch, Stoppable &callback) {
        const std::lock_guard<std::mutex> lock(mutex_);
        watch_ = &watch;
        callback_ = &callback;
        asked_ = false;
        wake_.notify_all();
    }
    // Once it has asked: the watch and the callback may go.
    void waitAsked() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return asked_; });
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || watch_ != nullptr; });
            if (quit_) return;
            StopWatch &watch = *watch_;
            Stoppable &callback = *callback_;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            watch.waitForThreads(kThreads, std::chrono::seconds(2));
            watch.askedAt.store(StopWatch::now());
            watch.asked.store(true);
            callback.requestStop(-1);
            lock.lock();
            watch_ = nullptr;
            asked_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    StopWatch *watch_ = nullptr;
    Stoppable *callback_ = nullptr;
    bool asked_ = false, quit_ = false;
    std::thread thread_;
};

template <class Loop> void stopLatency(benchmark::State &state, const Loop &loop) {
    double lastBody = 0.0, thrown = 0.0, worstLastBody = 0.0, startedAfter = 0.0, reach = 0.0, worstReach = 0.0;
    double firstBody = 0.0, worstFirstBody = 0.0;
    std::int64_t runs = 0;
    const auto micros = [](std::int64_t ticks) {
        return std::chrono::duration<double, std::micro>(Clock::duration(ticks)).count();
    };
    Asker asker;
    for (auto _ : state) {
        StopWatch watch;
        Asker::Stoppable callback{[](float) -> progress::Status { return 0; }};
        progress::CallbackScope listening{callback};
        asker.ask(watch, callback);
        try {
            loop(watch);
        } catch (const progress::Error &) {
        }
        const std::int64_t end = StopWatch::now();
        asker.waitAsked();
        const std::int64_t asked = watch.askedAt.load();
        std::int64_t lastEnd = asked, begun = 0, longestReach = 0, latestFirst = asked;
        const ThreadStop *late = nullptr;
        for (const ThreadStop &thread : watch.threads) {
            if (thread.begunAfter == 0) continue;
            if (thread.lastEnd >= lastEnd) late = &thread;
            lastEnd = std::max(lastEnd, thread.lastEnd);
            latestFirst = std::max(latestFirst, thread.firstStart);
            begun += thread.begunAfter;
            longestReach = std::max(longestReach, thread.lastEnd - thread.firstStart);
        }
        if (kTraceStops && late != nullptr) {
            // The thread whose last body ended last: when it began its first
            // body after the request, where it ran before and after, and the
            // switches between the two samples.
            std::fprintf(stderr,
                         "stop %lld at %lld ns: last body %.0f us, its thread (%ld): last body before %.1f us before, first after "
                         "%.1f us after, %lld after; cpu %d -> %d, switches since a sample %.0f us before: %ld "
                         "voluntary, %ld involuntary\n",
                         static_cast<long long>(runs), static_cast<long long>(asked),
                         micros(lastEnd - asked), late->tid,
                         micros(asked - late->lastStartBefore), micros(late->firstStart - asked),
                         static_cast<long long>(late->begunAfter), late->cpuBefore, late->cpuAfter,
                         micros(asked - late->sampledAt), late->switchedAfter - late->switchedBefore,
                         late->preemptedAfter - late->preemptedBefore);
        }
        firstBody += micros(latestFirst - asked);
        worstFirstBody = std::max(worstFirstBody, micros(latestFirst - asked));
        lastBody += micros(lastEnd - asked);
        worstLastBody = std::max(worstLastBody, micros(lastEnd - asked));
        reach += micros(longestReach);
        worstReach = std::max(worstReach, micros(longestReach));
        startedAfter += static_cast<double>(begun);
        thrown += micros(end - asked);
        ++runs;
    }
    const double n = runs > 0 ? static_cast<double>(runs) : 1.0;
    state.counters["to_last_body_us"] = lastBody / n;
    state.counters["worst_last_body_us"] = worstLastBody;
    state.counters["running_reach_us"] = reach / n;
    state.counters["worst_running_reach_us"] = worstReach;
    state.counters["to_throw_us"] = thrown / n;
    state.counters["bodies_begun_after"] = startedAfter / n;
    // The latest a thread began its first body after the request: a thread
    // that ran at the request begins one within a body's length.
    state.counters["latest_first_body_us"] = firstBody / n;
    state.counters["worst_latest_first_body_us"] = worstFirstBody;
}

// The stop's conditions for OpenMP: whether the process runs with
// OMP_CANCELLATION=true (bench/run runs these rows both ways).
void reportCancellation(benchmark::State &state) { state.counters["omp_cancellation"] = omp_get_cancellation(); }

void BM_Stop_Tbb(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    stopLatency(state, [](StopWatch &watch) {
        progress::tbbParallelFor(std::int64_t{0}, std::int64_t{1} << 40, [&](std::int64_t i) {
            watch.bodyStarted();
            benchmark::DoNotOptimize(body<kLong>(i));
            watch.bodyEnded();
        });
    });
}
BENCHMARK(BM_Stop_Tbb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Stop_TbbRange(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    stopLatency(state, [](StopWatch &watch) {
        progress::tbbParallelFor(tbb::blocked_range<std::int64_t>(0, std::int64_t{1} << 40),
                                 [&](const tbb::blocked_range<std::int64_t> &r) {
                                     for (std::int64_t i = r.begin(); i != r.end(); ++i) {
                                         watch.bodyStarted();
                                         benchmark::DoNotOptimize(body<kLong>(i));
                                         watch.bodyEnded();
                                     }
                                 });
    });
}
BENCHMARK(BM_Stop_TbbRange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Stop_OpenMp(benchmark::State &state) {
    reportCancellation(state);
    stopLatency(state, [&](StopWatch &watch) {
        progress::ompParallelFor(
            std::int64_t{0}, std::int64_t{1} << 40,
            [&](std::int64_t i) {
                watch.bodyStarted();
                benchmark::DoNotOptimize(body<kLong>(i));
                watch.bodyEnded();
            },
            {static_cast<omp_sched_t>(state.range(0)), 0}, kThreads);
    });
}
BENCHMARK(BM_Stop_OpenMp)
    ->Arg(omp_sched_static)
    ->Arg(omp_sched_dynamic)
    ->Arg(omp_sched_guided)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// about 0.7 s of bodies on 15 threads (0.8 s on 13), for a stop asked at 20 ms.
const std::vector<std::int64_t> &manyIndices() {
    static const std::vector<std::int64_t> all(std::size_t{1} << 27);
    return all;
}

void BM_Stop_ForEach(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    const std::vector<std::int64_t> &all = manyIndices();
    stopLatency(state, [&](StopWatch &watch) {
        progress::forEach(std::execution::par, all.begin(), all.end(), [&](std::int64_t i) {
            watch.bodyStarted();
            benchmark::DoNotOptimize(body<kLong>(i));
            watch.bodyEnded();
        });
    });
}
BENCHMARK(BM_Stop_ForEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Stop_TransformReduce(benchmark::State &state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    const std::vector<std::int64_t> &all = manyIndices();
    stopLatency(state, [&](StopWatch &watch) {
        benchmark::DoNotOptimize(progress::transformReduce(std::execution::par, all.begin(), all.end(), 0.0,
                                                           std::plus<>(), [&](std::int64_t i) {
                                                               watch.bodyStarted();
                                                               const double x = body<kLong>(i);
                                                               watch.bodyEnded();
                                                               return x;
                                                           }));
    });
}
BENCHMARK(BM_Stop_TransformReduce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// ---- The client's cancel, OpenMP static ------------------------------------
// 20,000 bodies of 2 us on N threads; the client answers its first value
// at or past 0.3 with a cancel. Measured over 100 rounds: from that answer
// to the start of the last body any thread began after it, the mean and the
// worst round, and the bodies begun after it.

void spinFor(std::chrono::nanoseconds length) {
    const Clock::time_point until = Clock::now() + length;
    while (Clock::now() < until) {
    }
}

void BM_Cancel_OpenMpStatic(benchmark::State &state) {
    reportCancellation(state);
    double sum = 0.0, worst = 0.0, begunAfter = 0.0, worstBegunAfter = 0.0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        std::atomic<std::int64_t> cancelledAt{0}, lastStart{0}, startedAfter{0};
        progress::Callback<std::function<progress::Status(float)>> callback{[&](float v) -> progress::Status {
            if (v < 0.3f || v >= 1.0f) return 0;
            if (cancelledAt.load(std::memory_order_relaxed) == 0) cancelledAt.store(StopWatch::now());
            return -1;
        }};
        progress::CallbackScope listening{callback};
        try {
            progress::ompParallelFor(
                0, 20000,
                [&](int) {
                    if (cancelledAt.load(std::memory_order_relaxed) != 0) {
                        startedAfter.fetch_add(1, std::memory_order_relaxed);
                        const std::int64_t t = StopWatch::now();
                        std::int64_t seen = lastStart.load(std::memory_order_relaxed);
                        while (t > seen && !lastStart.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
                        }
                    }
                    spinFor(std::chrono::microseconds(2));
                },
                {omp_sched_static, 0}, kThreads);
        } catch (const progress::Error &) {
        }
        const std::int64_t asked = cancelledAt.load();
        const double late = asked == 0 || lastStart.load() < asked
                                ? 0.0
                                : std::chrono::duration<double, std::micro>(Clock::duration(lastStart.load() - asked))
                                      .count();
        sum += late;
        worst = std::max(worst, late);
        begunAfter += static_cast<double>(startedAfter.load());
        worstBegunAfter = std::max(worstBegunAfter, static_cast<double>(startedAfter.load()));
        ++rounds;
    }
    state.counters["to_last_start_us"] = rounds ? sum / static_cast<double>(rounds) : 0;
    state.counters["worst_last_start_us"] = worst;
    state.counters["bodies_begun_after"] = rounds ? begunAfter / static_cast<double>(rounds) : 0;
    state.counters["worst_begun_after"] = worstBegunAfter;
}
BENCHMARK(BM_Cancel_OpenMpStatic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

} // namespace
