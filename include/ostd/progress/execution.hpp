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
 * sequence of values on the calling thread. The elements are cut into
 * stretches of consecutive elements (about 64 a thread), which the
 * algorithm itself spreads over its threads (libstdc++ runs the parallel
 * policies on TBB: link TBB::tbb); each thread counts its elements and adds
 * the count to the loop's total every so often, as ostd/progress/detail/loop.hpp
 * tells. The iterators are random-access. Under an unsequenced policy
 * (par_unseq) the elements of a stretch run one after another, not in
 * vector lanes: the count is no work for them.
 *
 * Stop: once the client cancels (a negative status from a notification, or
 * its callable's exception) or an element's function throws, every thread
 * runs no more elements from its next count on (within about 40
 * microseconds of them on a thread that runs), the stretches not yet begun
 * are passed over, and the call throws, once the algorithm has returned,
 * Error with the client's status, the callable's or the function's own
 * exception. (The standard algorithms themselves would call std::terminate
 * for an exception.) The order in which transformReduce combines the
 * results is unspecified, as for std::transform_reduce: `reduce` must be
 * associative and commutative.
 *
 * Tracked work that an element's function calls is not heard, inside a
 * plain parallel algorithm it starts too: where the algorithms run on TBB,
 * each stretch is isolated, so that the inner algorithm's tasks never run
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
#    include <tbb/task_arena.h>
#endif
#include "ostd/progress/detail/qt_keywords_restored.hpp"

#include "ostd/progress/detail/loop.hpp"

namespace ostd::progress {

namespace detail {

template <class It> using Difference = typename std::iterator_traits<It>::difference_type;

/* [first, last) as `count` stretches of consecutive elements. */
template <class It> class Stretches {
  public:
    Stretches(It first, It last) : first_(first), size_(static_cast<std::size_t>(std::distance(first, last))) {
        const unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
        const std::size_t wanted = std::min<std::size_t>(size_, std::size_t{64} * threads);
        length_ = wanted == 0 ? 1 : (size_ + wanted - 1) / wanted;
        indices_.resize(wanted == 0 ? 0 : (size_ + length_ - 1) / length_);
        std::iota(indices_.begin(), indices_.end(), std::size_t{0});
    }
    std::size_t size() const noexcept { return size_; }
    const std::vector<std::size_t> &indices() const noexcept { return indices_; }
    It begin(std::size_t index) const { return first_ + static_cast<Difference<It>>(index * length_); }
    It end(std::size_t index) const {
        return first_ + static_cast<Difference<It>>(std::min(size_, (index + 1) * length_));
    }

  private:
    It first_;
    std::size_t size_;
    std::size_t length_ = 1;
    std::vector<std::size_t> indices_;
};

template <class It> constexpr bool isRandomAccess() {
    return std::is_base_of_v<std::random_access_iterator_tag, typename std::iterator_traits<It>::iterator_category>;
}

template <class Policy>
using IfPolicy = std::enable_if_t<std::is_execution_policy_v<std::remove_cv_t<std::remove_reference_t<Policy>>>, int>;

/* The policy the stretches run under: counting is no work for vector lanes
 * (it touches the thread's state and, now and then, shared atomics), so an
 * unsequenced policy runs its stretches as its sequenced counterpart. */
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

/* Runs a stretch's elements so that a thread waiting inside them takes only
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

/* One stretch of forEach: its elements in runs of the thread's pace, with
 * no count inside a run. */
template <class It, class Function>
void forEachStretch(LoopShare &share, const Stretches<It> &stretches, std::size_t index, Function &function) {
    if (share.root.stopped()) return;
    const It first = stretches.begin(index), last = stretches.end(index);
    LoopStretch stretch(share, static_cast<std::uint64_t>(last - first));
    isolatedStretch([&] {
        try {
            It it = first;
            stretch.runPaced(static_cast<std::uint64_t>(last - first), [&](std::uint64_t run) {
                const It stop = it + static_cast<Difference<It>>(run);
                for (; it != stop; ++it)
                    function(*it);
            });
        } catch (...) {
            keepFailure(stretch);
        }
    });
}

/* One stretch of transformReduce: its value, or none when it ran nothing
 * (the loop had stopped). The stretch's first element starts the value, so
 * that T need not have one to start from. */
template <class T, class It, class Reduce, class Transform>
std::optional<T> reduceStretch(LoopShare &share, const Stretches<It> &stretches, std::size_t index, Reduce &reduce,
                               Transform &transform) {
    if (share.root.stopped()) return std::nullopt;
    const It first = stretches.begin(index), last = stretches.end(index);
    if (first == last) return std::nullopt;
    LoopStretch stretch(share, static_cast<std::uint64_t>(last - first));
    return isolatedStretch([&]() -> std::optional<T> {
        try {
            It it = first;
            std::optional<T> value(transform(*it));
            ++it;
            if (stretch.counted()) return value;
            stretch.runPaced(static_cast<std::uint64_t>(last - it), [&](std::uint64_t run) {
                const It stop = it + static_cast<Difference<It>>(run);
                for (; it != stop; ++it)
                    *value = reduce(std::move(*value), transform(*it));
            });
            return value;
        } catch (...) {
            keepFailure(stretch);
        }
        return std::nullopt;
    });
}

} // namespace detail

/* std::for_each(policy, first, last, function) with progress. Throws as
 * described above. */
template <class Policy, class It, class Function, detail::IfPolicy<Policy> = 0>
void forEach(Policy &&policy, It first, It last, Function function) {
    static_assert(detail::isRandomAccess<It>(), "progress::forEach takes random-access iterators");
    const detail::Stretches<It> stretches(first, last);
    detail::runLoop(static_cast<double>(stretches.size()), std::thread::hardware_concurrency(),
                    [&](detail::LoopShare &share) {
                        std::for_each(detail::stretchPolicy(policy), stretches.indices().begin(),
                                      stretches.indices().end(), [&](std::size_t index) {
                                          detail::forEachStretch(share, stretches, index, function);
                                      });
                        return true;
                    });
}

/* std::transform_reduce(policy, first, last, init, reduce, transform) with
 * progress. Throws as described above. */
template <class Policy, class It, class T, class Reduce, class Transform, detail::IfPolicy<Policy> = 0>
T transformReduce(Policy &&policy, It first, It last, T init, Reduce reduce, Transform transform) {
    static_assert(detail::isRandomAccess<It>(), "progress::transformReduce takes random-access iterators");
    const detail::Stretches<It> stretches(first, last);
    // A stretch that ran nothing (the loop had stopped) gives no value.
    const auto combine = [&](std::optional<T> a, std::optional<T> b) -> std::optional<T> {
        if (!a) return b;
        if (!b) return a;
        return std::optional<T>(reduce(std::move(*a), std::move(*b)));
    };
    std::optional<T> result;
    detail::runLoop(static_cast<double>(stretches.size()), std::thread::hardware_concurrency(),
                    [&](detail::LoopShare &share) {
                        result = std::transform_reduce(
                            detail::stretchPolicy(policy), stretches.indices().begin(), stretches.indices().end(),
                            std::optional<T>(std::move(init)), combine, [&](std::size_t index) {
                                return detail::reduceStretch<T>(share, stretches, index, reduce, transform);
                            });
                        return true;
                    });
    return result ? std::move(*result) : init; // an estimate pass runs nothing
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_EXECUTION_HPP */
