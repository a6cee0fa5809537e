// SPDX-License-Identifier: MIT
// Work on many threads: what a part costs beside its work, and whether the
// roll-up slows down workers that report a lot.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ostd_progress_parallel.hpp"

namespace {

namespace progress = ostd::progress;
using Clock = std::chrono::steady_clock;

// Far beyond any amount relayed here: the owner's block sends nothing.
constexpr double kHugeEstimate = 1e18;

// An unmodified two-pass operation: its estimate, then `reports` reports.
void countTo(std::int64_t reports) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(static_cast<double>(reports));
            return;
        }
        for (std::int64_t i = 0; i < reports; ++i)
            block.reportWork(1.0);
    });
}

// The owner's side: a listening client and the operation's block.
class Owner {
  public:
    Owner() { block_.reportEstimate(kHugeEstimate); }
    progress::TrackerScope &block() { return block_; }

  private:
    progress::Callback<progress::Status (*)(float)> callback_{[](float) -> progress::Status { return 0; }};
    progress::CallbackScope listening_{callback_};
    progress::TrackerScope block_;
};

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// A part with an empty operation on a thread made for it. Timed: the
// part's run on that thread and the owner's wait, not the thread's birth.
// Beside the mean, the median part: a loaded machine gives the mean a long tail.
void BM_Part_FreshThread(benchmark::State &state) {
    Owner owner;
    std::vector<double> times;
    for (auto _ : state) {
        progress::RollUp rollUp{owner.block(), 1.0};
        Clock::duration inThread{};
        std::thread worker([&, part = rollUp.part(1.0)]() mutable {
            const Clock::time_point start = Clock::now();
            part.run([] { countTo(0); });
            inThread = Clock::now() - start;
        });
        worker.join();
        const Clock::time_point start = Clock::now();
        rollUp.wait();
        times.push_back(seconds(inThread + (Clock::now() - start)));
        state.SetIterationTime(times.back());
    }
    state.SetItemsProcessed(state.iterations());
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    state.counters["median_ns"] = times.empty() ? 0.0 : times[times.size() / 2] * 1e9;
}
BENCHMARK(BM_Part_FreshThread)->UseManualTime();

// One thread of a pool, reused: it runs batches of parts one after another
// while the owner waits.
class PoolThread {
  public:
    PoolThread() : thread_([this] { serve(); }) {}
    ~PoolThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }
    PoolThread(const PoolThread &) = delete;
    PoolThread &operator=(const PoolThread &) = delete;

    void submit(std::vector<progress::Part> &batch) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch_.swap(batch);
        }
        ready_.notify_one();
    }

  private:
    void serve() {
        std::vector<progress::Part> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !batch_.empty(); });
                if (batch_.empty()) return;
                batch.swap(batch_);
            }
            for (progress::Part &part : batch)
                part.run([] { countTo(0); });
            batch.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<progress::Part> batch_;
    bool stopping_ = false;
    std::thread thread_;
};

// Parts with an empty operation on a reused pool thread, the owner's wait
// and relay included; the time is per part.
void BM_Part_PoolThread(benchmark::State &state) {
    constexpr int kBatch = 1000;
    Owner owner;
    PoolThread pool;
    std::vector<progress::Part> batch;
    batch.reserve(kBatch);
    for (auto _ : state) {
        progress::RollUp rollUp{owner.block(), kBatch};
        for (int i = 0; i < kBatch; ++i)
            batch.push_back(rollUp.part(1.0));
        pool.submit(batch);
        rollUp.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Part_PoolThread)->UseRealTime();

constexpr std::int64_t kReportsPerPart = 1000000;

// The calling thread's processor time: what its reports cost, whatever else
// runs on the machine meanwhile.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `operation` and adds the thread's processor time it took to `total`.
template <class Operation> void timedOnThread(std::atomic<double> &total, Operation &&operation) {
    const double start = threadCpuSeconds();
    operation();
    const double spent = threadCpuSeconds() - start;
    double seen = total.load();
    while (!total.compare_exchange_weak(seen, seen + spent)) {
    }
}

// Reports per second of real time, and the workers' processor time per report.
void countReports(benchmark::State &state, int threads, const std::atomic<double> &cpuSeconds) {
    const double reports = static_cast<double>(state.iterations()) * threads * kReportsPerPart;
    state.SetItemsProcessed(static_cast<std::int64_t>(reports));
    state.counters["cpu_ns_per_report"] = cpuSeconds.load() * 1e9 / reports;
}

// N threads, each a two-pass operation of 10^6 reports as a part of one
// roll-up, the owner waiting.
void BM_Throughput_RollUp(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    Owner owner;
    std::vector<std::thread> workers;
    std::atomic<double> cpuSeconds{0.0};
    for (auto _ : state) {
        progress::RollUp rollUp{owner.block(), static_cast<double>(threads)};
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, part = rollUp.part(1.0)]() mutable {
                timedOnThread(cpuSeconds, [&] { part.run([] { countTo(kReportsPerPart); }); });
            });
        rollUp.wait();
        for (std::thread &worker : workers)
            worker.join();
        workers.clear();
    }
    countReports(state, threads, cpuSeconds);
}

// The control: the same threads and operations, each under a client of its
// own, with no roll-up.
void BM_Throughput_Independent(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<std::thread> workers;
    std::atomic<double> cpuSeconds{0.0};
    for (auto _ : state) {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&] {
                timedOnThread(cpuSeconds,
                              [] { progress::withCallback([](float) {}, [] { countTo(kReportsPerPart); }); });
            });
        for (std::thread &worker : workers)
            worker.join();
        workers.clear();
    }
    countReports(state, threads, cpuSeconds);
}

// 2, 4, 8 threads and one a core.
void threadCounts(benchmark::internal::Benchmark *benchmark) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int threads : {2, 4, 8})
        if (threads < cores) benchmark->Arg(threads);
    benchmark->Arg(cores > 1 ? cores : 1);
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Throughput_RollUp)->Apply(threadCounts);
BENCHMARK(BM_Throughput_Independent)->Apply(threadCounts);

} // namespace
