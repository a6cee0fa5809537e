// SPDX-License-Identifier: MIT
// How far the value a client hears lags the work: for every engine, loops
// of about 3 ms, 30 ms and 3 s on N threads, one a processor the process
// may run on (bodies of 1 us), a client that, at each value it hears, sums
// the bodies every thread has finished.
// The lag of a value is the fraction of the work done when it is heard
// minus the value; the rows give the mean and the worst over the values of
// every loop run, the end's 1.0 left out (it is exact by construction).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <execution>
#include <functional>
#include <numeric>
#include <vector>

#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>

#include "ostd/progress/execution.hpp"
#include "ostd/progress/openmp.hpp"
#include "ostd/progress/tbb.hpp"
#include "support/cores.hpp"

namespace {

namespace progress = ostd::progress;
using Clock = std::chrono::steady_clock;

const int kThreads = ostd_bench::availableCores();
const std::int64_t kBodiesPerMs = 1000 * kThreads; // bodies of 1 us on N threads

enum Engine : int { kTbb, kTbbRange, kOmpStatic, kOmpDynamic, kOmpGuided, kForEach, kTransformReduce };

// Each thread counts its finished bodies on a line of its own; the client
// sums them. One thread writes each line, so a relaxed load and store.
struct alignas(64) Finished {
    std::atomic<std::int64_t> bodies{0};
};
constexpr int kSlots = 256;
Finished &mine(std::vector<Finished> &all) {
    static std::atomic<int> next{0};
    thread_local const int slot = next.fetch_add(1) % kSlots;
    return all[static_cast<std::size_t>(slot)];
}

void oneMicrosecond() {
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(1);
    while (Clock::now() < until) {
    }
}

void runEngine(Engine engine, std::int64_t n, const std::function<void(std::int64_t)> &body,
               const std::vector<std::int64_t> &items) {
    switch (engine) {
    case kTbb:
        progress::tbbParallelFor(std::int64_t{0}, n, body);
        break;
    case kTbbRange:
        progress::tbbParallelFor(tbb::blocked_range<std::int64_t>(0, n),
                                 [&](const tbb::blocked_range<std::int64_t> &r) {
                                     for (std::int64_t i = r.begin(); i != r.end(); ++i)
                                         body(i);
                                 });
        break;
    case kOmpStatic:
        progress::ompParallelFor(std::int64_t{0}, n, body, {omp_sched_static, 0}, kThreads);
        break;
    case kOmpDynamic:
        progress::ompParallelFor(std::int64_t{0}, n, body, {omp_sched_dynamic, 64}, kThreads);
        break;
    case kOmpGuided:
        progress::ompParallelFor(std::int64_t{0}, n, body, {omp_sched_guided, 0}, kThreads);
        break;
    case kForEach:
        progress::forEach(std::execution::par, items.begin(), items.begin() + n, body);
        break;
    case kTransformReduce:
        benchmark::DoNotOptimize(progress::transformReduce(std::execution::par, items.begin(), items.begin() + n,
                                                           std::int64_t{0}, std::plus<>(), [&](std::int64_t i) {
                                                               body(i);
                                                               return i;
                                                           }));
        break;
    }
}

void BM_Lag(benchmark::State &state) {
    const auto engine = static_cast<Engine>(state.range(0));
    const std::int64_t n = state.range(1) * kBodiesPerMs / 1000; // range(1): the loop's length in us
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    std::vector<std::int64_t> items;
    if (engine == kForEach || engine == kTransformReduce) {
        items.resize(static_cast<std::size_t>(n));
        std::iota(items.begin(), items.end(), std::int64_t{0});
    }
    std::vector<Finished> finished(kSlots);
    double lagSum = 0.0, worst = 0.0;
    std::int64_t heard = 0;
    const auto body = [&](std::int64_t) {
        oneMicrosecond();
        std::atomic<std::int64_t> &count = mine(finished).bodies;
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    };
    progress::Callback<std::function<progress::Status(float)>> callback{[&](float value) -> progress::Status {
        if (value >= 1.0f) return 0;
        std::int64_t done = 0;
        for (const Finished &slot : finished)
            done += slot.bodies.load(std::memory_order_relaxed);
        const double lag = static_cast<double>(done) / static_cast<double>(n) - value;
        lagSum += lag;
        worst = std::max(worst, lag);
        ++heard;
        return 0;
    }};
    for (auto _ : state) {
        for (Finished &slot : finished)
            slot.bodies.store(0, std::memory_order_relaxed);
        progress::CallbackScope listening{callback};
        runEngine(engine, n, body, items);
    }
    state.counters["mean_lag"] = heard > 0 ? lagSum / static_cast<double>(heard) : 0.0;
    state.counters["worst_lag"] = worst;
    state.counters["values"] = static_cast<double>(heard) / static_cast<double>(state.iterations());
}

void lagRows(benchmark::internal::Benchmark *bench) {
    for (int engine = kTbb; engine <= kTransformReduce; ++engine)
        bench->Args({engine, 3000})->Args({engine, 30000});
}
void longRows(benchmark::internal::Benchmark *bench) {
    for (int engine = kTbb; engine <= kTransformReduce; ++engine)
        bench->Args({engine, 3000000});
}
BENCHMARK(BM_Lag)->Apply(lagRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Lag)->Apply(longRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
