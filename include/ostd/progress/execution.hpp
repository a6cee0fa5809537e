// SPDX-License-Identifier: MIT
/*
 * ostd/progress/execution.hpp: std::for_each and std::transform_reduce with
 * an execution policy, with progress.
 *
 *     progress::forEach(std::execution::par, pixels.begin(), pixels.end(), [](Pixel &p) { p = tone(p); });
 *     double total = progress::transformReduce(std::execution::par, v.begin(), v.end(), 0.0, std::plus<>(),
 *                                              [](const Item &item) { return item.weight(); });
 *
 * Each is the standard algorithm of the same name and policy as a tracked
 * operation whose amount is the number of elements: the client hears one
 * sequence of values on the calling thread. The algorithm runs one task a
 * thread, spread over its threads as it spreads any work (libstdc++ runs
 * the parallel policies on TBB: link TBB::tbb); each task takes chunks of
 * consecutive elements from a counter of the loop's own, each what is left
 * over twice the threads, so that the chunks shrink toward the end and the
 * threads end together, as under OpenMP's guided schedule. Each thread
 * counts its elements and adds the count to the loop's total every so
 * often, as ostd/progress/detail/loop.hpp tells; the calling thread, out of
 * chunks, relays while the other tasks finish theirs. The iterators are
 * random-access. Under an unsequenced policy (par_unseq) the elements of a
 * chunk run one after another, not in vector lanes: the count is no work
 * for them.
 *
 * Stop: once the client cancels (a negative status from a notification, or
 * its callable's exception) or an element's function throws, every thread
 * runs no more elements from its next count on (within about 40
 * microseconds of them on a thread that runs), no chunk is taken after it,
 * and the call throws, once the algorithm has returned,
 * Error with the client's status, the callable's or the function's own
 * exception. (The standard algorithms themselves would call std::terminate
 * for an exception.) The order in which transformReduce combines the
 * results is unspecified, as for std::transform_reduce: `reduce` must be
 * associative and commutative.
 *
 * Tracked work that an element's function calls is not heard, inside a
 * plain parallel algorithm it starts too: where the algorithms run on TBB,
 * each task is isolated, so that the inner algorithm's tasks never run
 * on the calling thread waiting with its tracking on (see
 * ostd/progress/detail/loop.hpp).
 *
 * Header-only, C++17.
 */
#ifndef OSTD_PROGRESS_EXECUTION_HPP
#define OSTD_PROGRESS_EXECUTION_HPP

// The standard library may run its parallel algorithms on TBB, whose
// headers name a member `emit`, Qt's keyword macro: put aside around them.
#include "ostd/progress/detail/qt_keywords_aside.hpp"
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <execution>
#include <iterator>
#include <numeric>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(_PSTL_PAR_BACKEND_TBB)
#    include <tbb/global_control.h>
#    include <tbb/task_arena.h>
#endif
#include "ostd/progress/detail/qt_keywords_restored.hpp"

#include "ostd/progress/detail/loop.hpp"

namespace ostd::progress {

namespace detail {

template <class It> using Difference = typename std::iterator_traits<It>::difference_type;

/* The threads the algorithms may run on: where they run on TBB, its
 * arena's, within TBB's global limit; else the machine's processors, asked
 * once (glibc reads /sys/devices/system/cpu/online at each
 * std::thread::hardware_concurrency(), three system calls and about 5 us). */
inline unsigned algorithmThreads() noexcept {
#if defined(_PSTL_PAR_BACKEND_TBB)
    const int arena = ::tbb::this_task_arena::max_concurrency();
    const std::size_t limit = ::tbb::global_control::active_value(::tbb::global_control::max_allowed_parallelism);
    if (arena > 0) return static_cast<unsigned>(std::min<std::size_t>(static_cast<std::size_t>(arena), std::max<std::size_t>(limit, 1)));
#endif
    static const unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
    return processors;
}

/* The elements' positions [0, size), dealt to the algorithm's tasks in
 * chunks of consecutive elements: each take is what is left over twice the
 * threads, at least one, so that chunks shrink toward the end as under
 * OpenMP's guided schedule and the threads end together. (Fixed stretches,
 * 64 a thread, were 88 us each at 10 ns bodies on 13 threads: the threads
 * ended up to that far apart, and TBB's, idle that long, fell asleep before
 * the next loop.) It also counts the tasks that may still be running
 * elements, for the owner's relay while they finish. */
class ChunkDealer {
  public:
    ChunkDealer(std::size_t size, unsigned threads) noexcept
        : size_(size), parts_(std::size_t{2} * std::max(threads, 1u)) {}
    ChunkDealer(const ChunkDealer &) = delete;
    ChunkDealer &operator=(const ChunkDealer &) = delete;

    std::size_t size() const noexcept { return size_; }
    /* The next chunk [begin, end); false once every element is dealt. */
    bool take(std::size_t &begin, std::size_t &end) noexcept {
        std::size_t taken = next_.load(std::memory_order_relaxed), size = 0;
        do {
            if (taken >= size_) return false;
            size = std::max<std::size_t>((size_ - taken) / parts_, 1);
        } while (!next_.compare_exchange_weak(taken, taken + size, std::memory_order_relaxed));
        begin = taken;
        end = taken + size;
        return true;
    }
    bool exhausted() const noexcept { return next_.load(std::memory_order_relaxed) >= size_; }
    /* Around a task's takes: while any task is inside, elements may run. */
    void enter() noexcept { inside_.fetch_add(1, std::memory_order_acq_rel); }
    void leave() noexcept { inside_.fetch_sub(1, std::memory_order_acq_rel); }
    bool anyInside() const noexcept { return inside_.load(std::memory_order_acquire) != 0; }

  private:
    const std::size_t size_;
    const std::size_t parts_;
    alignas(64) std::atomic<std::size_t> next_{0}; // every take: a line of its own
    alignas(64) std::atomic<unsigned> inside_{0};
};

/* The algorithm's tasks, 0, 1, ... as the algorithm's range: four a thread.
 * Each takes chunks until none is left, so one a thread would do, were each
 * run by a thread of its own; but the algorithm may hand several to one
 * thread, which runs them one after another (libstdc++'s transform_reduce
 * hands out at least two at a time: with one task a thread, 13 tasks kept 6
 * threads busy, and the loop took 2.6 times as long). The tasks a thread
 * takes after the chunks have run out find none and end at once. */
inline std::vector<unsigned> algorithmTasks(unsigned threads) {
    std::vector<unsigned> tasks(std::size_t{4} * std::max(threads, 1u));
    std::iota(tasks.begin(), tasks.end(), 0u);
    return tasks;
}

template <class It> constexpr bool isRandomAccess() {
    return std::is_base_of_v<std::random_access_iterator_tag, typename std::iterator_traits<It>::iterator_category>;
}

template <class Policy>
using IfPolicy = std::enable_if_t<std::is_execution_policy_v<std::remove_cv_t<std::remove_reference_t<Policy>>>, int>;

/* The policy the tasks run under: counting is no work for vector lanes
 * (it touches the thread's state and, now and then, shared atomics), so an
 * unsequenced policy runs its tasks as its sequenced counterpart. */
template <class Policy> decltype(auto) stretchPolicy(Policy &policy) {
    using Plain = std::remove_cv_t<std::remove_reference_t<Policy>>;
    if constexpr (std::is_same_v<Plain, std::execution::parallel_unsequenced_policy>) {
        return (std::execution::par);
#if defined(__cpp_lib_execution) && __cpp_lib_execution >= 201902L
    } else if constexpr (std::is_same_v<Plain, std::execution::unsequenced_policy>) {
        return (std::execution::seq);
#endif
    } else {
        return (policy); // an lvalue: libstdc++'s algorithms take no policy prvalue
    }
}

/* Runs a task's elements so that a thread waiting inside them takes only
 * the tasks spawned inside them: a plain parallel algorithm an element
 * starts then has its tasks run by that element's thread (under its stretch)
 * or by a thread outside every loop, never by the calling thread waiting in
 * the algorithm with its tracking on (libstdc++ isolates the algorithm's
 * own wait, not the elements'). Only where the algorithms run on TBB. */
template <class Work> decltype(auto) isolatedStretch(const Work &work) {
#if defined(_PSTL_PAR_BACKEND_TBB)
    return ::tbb::this_task_arena::isolate(work);
#else
    return work();
#endif
}

/* A stretch's exception goes to the loop; a forced unwind goes on. */
inline void keepFailure(LoopStretch &stretch) {
    std::exception_ptr thrown = std::current_exception();
    if (!thrown) throw;
    stretch.fail(std::move(thrown));
}

/* One of the algorithm's tasks: takes chunks until none is left or the loop
 * has stopped, running each through `chunk(stretch, begin, end)` (false once
 * the loop has stopped), under one stretch. On the owner's thread, at the
 * loop's top, it then relays while the other tasks finish their chunks,
 * where the algorithm would hold it silent until the last ends. */
template <class Chunk> void runTask(LoopShare &share, ChunkDealer &dealer, const Chunk &chunk) {
    if (share.root.stopped()) return;
    dealer.enter();
    if (!dealer.exhausted()) {
        LoopStretch stretch(share);
        isolatedStretch([&] {
            try {
                std::size_t begin = 0, end = 0;
                while (!stretch.stopped() && dealer.take(begin, end))
                    if (!chunk(stretch, begin, end)) break;
            } catch (...) {
                keepFailure(stretch);
            }
        });
        stretch.flush(); // the owner's relays hear all of it from here on
    }
    dealer.leave();
    if (!share.nested && share.root.ownedByThisThread()) relayWhile(share.root, [&] { return dealer.anyInside(); });
}

/* The elements [begin, end) after `first` through `function`, in runs of the
 * thread's pace with no count inside; false once the loop has stopped. */
template <class It, class Function>
bool forEachChunk(LoopStretch &stretch, It first, std::size_t begin, std::size_t end, Function &function) {
    It next = first + static_cast<Difference<It>>(begin);
    return stretch.runPaced(end - begin, [&](std::uint64_t run) {
        // The iterator in a local of the run's own: one whose address the
        // run holds is stored and loaded again around every call the
        // function does not inline.
        It it = next;
        const It stop = it + static_cast<Difference<It>>(run);
        for (; it != stop; ++it)
            function(*it);
        next = it;
    });
}

/* The elements [begin, end) after `first` into `value`, which the first of
 * them starts when it holds none, so that T need not have a value to start
 * from; false once the loop has stopped. */
template <class T, class It, class Reduce, class Transform>
bool reduceChunk(LoopStretch &stretch, It first, std::size_t begin, std::size_t end, std::optional<T> &value,
                 Reduce &reduce, Transform &transform) {
    It next = first + static_cast<Difference<It>>(begin);
    if (!value) {
        value.emplace(transform(*next));
        ++next;
        if (stretch.counted()) return false;
    }
    return stretch.runPaced(static_cast<std::uint64_t>(first + static_cast<Difference<It>>(end) - next),
                            [&](std::uint64_t run) {
                                // The iterator and the sum in locals of the run's own, so that
                                // they stay in registers across a transform that is not inlined
                                // (a function pointer, say): kept in `value` and `next`, whose
                                // addresses the run holds, they were stored and loaded around
                                // every call, and the sum's chain went through memory (1.07
                                // times the plain algorithm at 10 ns bodies).
                                It it = next;
                                T sum = std::move(*value);
                                const It stop = it + static_cast<Difference<It>>(run);
                                for (; it != stop; ++it)
                                    sum = reduce(std::move(sum), transform(*it));
                                *value = std::move(sum);
                                next = it;
                            });
}

} // namespace detail

/* std::for_each(policy, first, last, function) with progress. Throws as
 * described above. */
template <class Policy, class It, class Function, detail::IfPolicy<Policy> = 0>
void forEach(Policy &&policy, It first, It last, Function function) {
    static_assert(detail::isRandomAccess<It>(), "progress::forEach takes random-access iterators");
    const unsigned threads = detail::algorithmThreads();
    detail::ChunkDealer dealer(static_cast<std::size_t>(std::distance(first, last)), threads);
    detail::runLoop(static_cast<double>(dealer.size()), threads, [&](detail::LoopShare &share) {
        const std::vector<unsigned> tasks = detail::algorithmTasks(threads);
        std::for_each(detail::stretchPolicy(policy), tasks.begin(), tasks.end(), [&](unsigned) {
            detail::runTask(share, dealer, [&](detail::LoopStretch &stretch, std::size_t begin, std::size_t end) {
                return detail::forEachChunk(stretch, first, begin, end, function);
            });
        });
        return true;
    });
}

/* std::transform_reduce(policy, first, last, init, reduce, transform) with
 * progress. Throws as described above. */
template <class Policy, class It, class T, class Reduce, class Transform, detail::IfPolicy<Policy> = 0>
T transformReduce(Policy &&policy, It first, It last, T init, Reduce reduce, Transform transform) {
    static_assert(detail::isRandomAccess<It>(), "progress::transformReduce takes random-access iterators");
    const unsigned threads = detail::algorithmThreads();
    detail::ChunkDealer dealer(static_cast<std::size_t>(std::distance(first, last)), threads);
    // A task that ran nothing (the loop had stopped, or others took every
    // chunk) gives no value.
    const auto combine = [&](std::optional<T> a, std::optional<T> b) -> std::optional<T> {
        if (!a) return b;
        if (!b) return a;
        return std::optional<T>(reduce(std::move(*a), std::move(*b)));
    };
    std::optional<T> result;
    detail::runLoop(static_cast<double>(dealer.size()), threads, [&](detail::LoopShare &share) {
        const std::vector<unsigned> tasks = detail::algorithmTasks(threads);
        result = std::transform_reduce(detail::stretchPolicy(policy), tasks.begin(), tasks.end(),
                                       std::optional<T>(std::move(init)), combine, [&](unsigned) {
                                           std::optional<T> value;
                                           detail::runTask(share, dealer,
                                                           [&](detail::LoopStretch &stretch, std::size_t begin,
                                                               std::size_t end) {
                                                               return detail::reduceChunk(stretch, first, begin, end,
                                                                                          value, reduce, transform);
                                                           });
                                           return value;
                                       });
        return true;
    });
    return result ? std::move(*result) : init; // an estimate pass runs nothing
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_EXECUTION_HPP */
