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
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ostd/progress/rollup.hpp"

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

// ---- Parts on many reused threads ------------------------------------------

// A pool of threads that live across the benchmark's iterations: each runs
// `job(thread)` once a round, timing its own processor time.
class ReusedThreads {
  public:
    explicit ReusedThreads(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, i] { serve(i); });
    }
    ~ReusedThreads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread &thread : threads_)
            thread.join();
    }
    ReusedThreads(const ReusedThreads &) = delete;
    ReusedThreads &operator=(const ReusedThreads &) = delete;

    // Starts a round; returns at once.
    void start(std::function<void(int)> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            ++round_;
            running_ = static_cast<int>(threads_.size());
        }
        ready_.notify_all();
    }
    void join() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return running_ == 0; });
    }
    double cpuSeconds() const { return cpuSeconds_.load(); }

  private:
    void serve(int index) {
        std::uint64_t seen = 0;
        for (;;) {
            std::function<void(int)> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || round_ != seen; });
                if (stopping_) return;
                seen = round_;
                job = job_;
            }
            timedOnThread(cpuSeconds_, [&] { job(index); });
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (--running_ == 0) done_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::function<void(int)> job_;
    std::uint64_t round_ = 0;
    int running_ = 0;
    bool stopping_ = false;
    std::atomic<double> cpuSeconds_{0.0};
    std::vector<std::thread> threads_;
};

// N reused threads each run a batch of parts with an empty operation, as
// parts of one roll-up; the owner waits. Processor time per part: the
// workers' and the owner's, over every part.
void BM_Parts_ReusedThreads(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kPerThread = 2000;
    Owner owner;
    ReusedThreads pool(threads);
    std::vector<std::vector<progress::Part>> batches(threads);
    std::atomic<double> ownerCpu{0.0};
    for (auto _ : state) {
        progress::RollUp rollUp{owner.block(), static_cast<double>(threads) * kPerThread};
        rollUp.expectParts(static_cast<std::int64_t>(threads) * kPerThread);
        for (std::vector<progress::Part> &batch : batches)
            for (int i = 0; i < kPerThread; ++i)
                batch.push_back(rollUp.part());
        pool.start([&](int index) {
            for (progress::Part &part : batches[index])
                part.run([] { countTo(0); });
        });
        timedOnThread(ownerCpu, [&] { rollUp.wait(); });
        pool.join();
        for (std::vector<progress::Part> &batch : batches)
            batch.clear();
    }
    const double parts = static_cast<double>(state.iterations()) * threads * kPerThread;
    state.SetItemsProcessed(static_cast<std::int64_t>(parts));
    state.counters["cpu_ns_per_part"] = (pool.cpuSeconds() + ownerCpu.load()) * 1e9 / parts;
    state.counters["worker_cpu_ns_per_part"] = pool.cpuSeconds() * 1e9 / parts;
}
BENCHMARK(BM_Parts_ReusedThreads)->Arg(1)->Apply(threadCounts);

// ---- Many short parts ---------------------------------------------------------

// About 9 ns of arithmetic, which the compiler cannot drop.
inline void body(std::uint64_t &acc, std::uint64_t i) {
    for (int k = 0; k < 6; ++k)
        acc = acc * 6364136223846793005u + i + static_cast<std::uint64_t>(k);
    benchmark::DoNotOptimize(acc);
}

constexpr std::int64_t kBodies = 10000000;

// One chunk of bodies as a tracked operation: a report a body.
void trackedChunk(std::int64_t begin, std::int64_t end) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(static_cast<double>(end - begin));
            return;
        }
        std::uint64_t acc = 0;
        for (std::int64_t i = begin; i < end; ++i) {
            body(acc, static_cast<std::uint64_t>(i));
            block.reportWork(1.0);
        }
    });
}

enum class Chunks { plain, ownClient, rollUp };

// 10^7 bodies over one reused thread a core, cut by hand into `parts`
// chunks that the threads take in turn: plain, each chunk under a client of
// its own, or each chunk a part of one roll-up.
void shortParts(benchmark::State &state, Chunks form) {
    const std::int64_t parts = state.range(0);
    const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    Owner owner;
    ReusedThreads pool(threads);
    std::vector<progress::Part> handedOut;
    std::atomic<std::int64_t> next{0};
    for (auto _ : state) {
        next = 0;
        const auto chunk = [&](std::int64_t index) {
            const std::int64_t begin = index * kBodies / parts;
            const std::int64_t end = (index + 1) * kBodies / parts;
            if (form == Chunks::plain) {
                std::uint64_t acc = 0;
                for (std::int64_t i = begin; i < end; ++i)
                    body(acc, static_cast<std::uint64_t>(i));
            } else if (form == Chunks::ownClient) {
                progress::withCallback([](float) {}, [&] { trackedChunk(begin, end); });
            } else {
                handedOut[static_cast<std::size_t>(index)].run([&] { trackedChunk(begin, end); });
            }
        };
        const auto job = [&](int) {
            for (std::int64_t index; (index = next.fetch_add(1)) < parts;)
                chunk(index);
        };
        if (form == Chunks::rollUp) {
            progress::RollUp rollUp{owner.block(), static_cast<double>(kBodies)};
            rollUp.expectParts(parts);
            handedOut.clear();
            for (std::int64_t i = 0; i < parts; ++i)
                handedOut.push_back(rollUp.part());
            pool.start(job);
            rollUp.wait();
            pool.join();
        } else {
            pool.start(job);
            pool.join();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBodies);
    state.counters["cpu_ns_per_body"] = pool.cpuSeconds() * 1e9 / (static_cast<double>(state.iterations()) * kBodies);
}
void BM_ShortParts_Plain(benchmark::State &state) { shortParts(state, Chunks::plain); }
void BM_ShortParts_OwnClient(benchmark::State &state) { shortParts(state, Chunks::ownClient); }
void BM_ShortParts_RollUp(benchmark::State &state) { shortParts(state, Chunks::rollUp); }
BENCHMARK(BM_ShortParts_Plain)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortParts_OwnClient)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortParts_RollUp)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
