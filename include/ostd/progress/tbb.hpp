// SPDX-License-Identifier: MIT
/*
 * ostd/progress/tbb.hpp: tbb::parallel_for with progress.
 *
 * progress::tbbParallelFor is tbb::parallel_for as a tracked operation:
 * its amount is the range's number of iterations, TBB cuts the range as it
 * always does (automatic partitioning, work stealing), and the client hears
 * one sequence of values on the thread that called it.
 *
 *     progress::tbbParallelFor(std::size_t{0}, images.size(), [&](std::size_t i) { denoise(images[i]); });
 *
 *     progress::tbbParallelFor(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t> &r) {
 *         for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(in[i]);
 *     });
 *
 * A body of the range form may get a part of a range TBB handed out: ranges
 * larger than a thread's pace are cut further with the range's own splitting
 * constructor, so that each thread counts often enough. The range's
 * iterations are size(), or rows × cols (× pages) for the 2D and 3D ranges.
 *
 * Stop and cancellation, both ways: once the client cancels (a negative
 * status from a notification, or its callable's exception) or a body throws,
 * the loop's task_group_context is cancelled, so TBB hands out no more
 * ranges, every thread runs no more bodies from its next count on (within
 * about 40 microseconds of bodies on a thread that runs; a thread the system
 * has taken off its processor stops when it runs again), and the call
 * throws, once every thread has left, Error with the client's status, the
 * callable's or the body's own exception. A TBB cancellation from outside (the context given, or an
 * enclosing algorithm's, which TBB passes down) ends the loop early and the
 * call throws Error(-125), so a roll-up or an outer loop above it stops too.
 *
 * Nested loops: a progress::tbbParallelFor inside a body of another one
 * (or of an OpenMP or standard-algorithm loop of these headers) counts as
 * that body's iteration, finely; the outer loop's block receives exactly its
 * amount. Tracked work that a body calls is not heard, inside a plain
 * tbb::parallel_for of the body's too: the bodies and the caller's wait are
 * isolated, so that the plain loop's tasks never run on the waiting caller
 * (see ostd/progress/detail/loop.hpp). A thread that ends inside a body
 * (pthread_exit) leaves TBB itself waiting for its task: do not end threads
 * in bodies.
 *
 * Header-only, C++17, over oneTBB (link TBB::tbb).
 */
#ifndef OSTD_PROGRESS_TBB_HPP
#define OSTD_PROGRESS_TBB_HPP

#include <cstdint>
#include <exception>
#include <type_traits>

// TBB names a member `emit`, Qt's keyword macro: put aside around TBB's headers.
#include "ostd/progress/detail/qt_keywords_aside.hpp"
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include "ostd/progress/detail/qt_keywords_restored.hpp"

#include "ostd/progress/detail/loop.hpp"

namespace ostd::progress {

namespace detail {

template <class Range, class = void> struct HasSizeMember : std::false_type {};
template <class Range>
struct HasSizeMember<Range, std::void_t<decltype(std::declval<const Range &>().size())>> : std::true_type {};
template <class Range, class = void> struct HasRowsCols : std::false_type {};
template <class Range>
struct HasRowsCols<Range, std::void_t<decltype(std::declval<const Range &>().rows().size()),
                                      decltype(std::declval<const Range &>().cols().size())>> : std::true_type {};
template <class Range, class = void> struct HasPages : std::false_type {};
template <class Range>
struct HasPages<Range, std::void_t<decltype(std::declval<const Range &>().pages().size())>> : std::true_type {};

/* A range's number of iterations. */
template <class Range> double iterationsOf(const Range &range) {
    if constexpr (HasSizeMember<Range>::value) {
        return static_cast<double>(range.size());
    } else if constexpr (HasRowsCols<Range>::value) {
        double iterations = static_cast<double>(range.rows().size()) * static_cast<double>(range.cols().size());
        if constexpr (HasPages<Range>::value) iterations *= static_cast<double>(range.pages().size());
        return iterations;
    } else {
        static_assert(HasSizeMember<Range>::value, "the range needs size(), or rows() and cols() as TBB's 2D ranges have");
        return 0.0;
    }
}

/* Runs `work` so that a thread waiting inside it takes only the tasks
 * spawned inside it. Around a stretch's bodies: the tasks of a plain
 * tbb::parallel_for a body starts are then run by that body's thread (under
 * its stretch) or by a thread outside every loop, never by the loop's caller
 * waiting in TBB with its tracking on, nor by a thread in another
 * iteration's stretch, which would take that one's share. Around the whole
 * loop on the caller: the caller, waiting, takes only the loop's own ranges,
 * not the tasks of unrelated work around it. */
template <class Work> void isolated(const Work &work) { ::tbb::this_task_arena::isolate(work); }

/* What TBB copies to its tasks: runs a range as stretches of the loop. */
template <class Range, class Body> class RangeRun {
  public:
    RangeRun(LoopShare &share, const Body &body, ::tbb::task_group_context &context) noexcept
        : share_(share), body_(body), context_(context) {}

    void operator()(const Range &range) const {
        if (share_.root.stopped()) {
            context_.cancel_group_execution();
            return;
        }
        LoopStretch stretch(share_, static_cast<std::uint64_t>(iterationsOf(range)));
        isolated([&] {
            try {
                runPieces(range, stretch);
            } catch (...) {
                std::exception_ptr thrown = std::current_exception();
                if (!thrown) throw; // a forced unwind goes on
                stretch.fail(std::move(thrown));
            }
        });
        if (stretch.stopped()) context_.cancel_group_execution();
    }

  private:
    // False once the loop has stopped. Ranges above the thread's pace are
    // halved with the range's own split, so that counts come often enough.
    bool runPieces(const Range &range, LoopStretch &stretch) const {
        const double iterations = iterationsOf(range);
        if (iterations > static_cast<double>(stretch.step()) && range.is_divisible()) {
            Range left(range);
            Range right(left, ::tbb::split());
            return runPieces(left, stretch) && runPieces(right, stretch);
        }
        stretch.runningPiece(static_cast<std::uint64_t>(iterations));
        body_(range);
        stretch.runningPiece(1);
        return !stretch.counted(static_cast<std::uint64_t>(iterations));
    }

    LoopShare &share_;
    const Body &body_;
    ::tbb::task_group_context &context_;
};

/* The index form's body: one count per iteration. */
template <class Index, class Function> class IndexRun {
  public:
    IndexRun(LoopShare &share, const Function &function, ::tbb::task_group_context &context) noexcept
        : share_(share), function_(function), context_(context) {}

    void operator()(const ::tbb::blocked_range<Index> &range) const {
        if (share_.root.stopped()) {
            context_.cancel_group_execution();
            return;
        }
        LoopStretch stretch(share_, static_cast<std::uint64_t>(range.size()));
        isolated([&] {
            try {
                Index next = range.begin();
                stretch.runPaced(static_cast<std::uint64_t>(range.size()), [&](std::uint64_t run) {
                    // The index in a local of the run's own: one kept in
                    // `next`, whose address the run holds, is stored and
                    // loaded again around every call the body does not inline.
                    Index i = next;
                    const Index end = static_cast<Index>(i + static_cast<Index>(run));
                    for (; i != end; ++i)
                        function_(i);
                    next = i;
                });
            } catch (...) {
                std::exception_ptr thrown = std::current_exception();
                if (!thrown) throw;
                stretch.fail(std::move(thrown));
            }
        });
        if (stretch.stopped()) context_.cancel_group_execution();
    }

  private:
    LoopShare &share_;
    const Function &function_;
    ::tbb::task_group_context &context_;
};

inline unsigned arenaThreads() noexcept {
    const int threads = ::tbb::this_task_arena::max_concurrency();
    return threads > 0 ? static_cast<unsigned>(threads) : 1u;
}

template <class Range, class Run> void runTbb(const Range &range, ::tbb::task_group_context &context, const Run &make) {
    detail::runLoop(iterationsOf(range), arenaThreads(), [&](LoopShare &share) {
        isolated([&] { ::tbb::parallel_for(range, make(share), ::tbb::auto_partitioner(), context); });
        return !context.is_group_execution_cancelled();
    });
}
} // namespace detail

/* tbb::parallel_for(range, body) with progress: `body(const Range &)` runs
 * the iterations of a part of the range. In `context` when given: its
 * cancellation stops the loop, and the loop's stop cancels it. Throws as
 * described above. */
template <class Range, class Body>
void tbbParallelFor(const Range &range, const Body &body, ::tbb::task_group_context &context) {
    detail::runTbb(range, context,
                   [&](detail::LoopShare &share) { return detail::RangeRun<Range, Body>(share, body, context); });
}
template <class Range, class Body> void tbbParallelFor(const Range &range, const Body &body) {
    ::tbb::task_group_context context; // bound to the enclosing algorithm's, if any
    tbbParallelFor(range, body, context);
}

/* The index form: `function(i)` for every i in [first, last). */
template <class Index, class Function, std::enable_if_t<std::is_integral_v<Index>, int> = 0>
void tbbParallelFor(Index first, Index last, const Function &function, ::tbb::task_group_context &context) {
    if (last < first) last = first;
    const ::tbb::blocked_range<Index> range(first, last);
    detail::runTbb(range, context, [&](detail::LoopShare &share) {
        return detail::IndexRun<Index, Function>(share, function, context);
    });
}
/* The index form in a task group context of its own. */
template <class Index, class Function, std::enable_if_t<std::is_integral_v<Index>, int> = 0>
void tbbParallelFor(Index first, Index last, const Function &function) {
    ::tbb::task_group_context context;
    tbbParallelFor(first, last, function, context);
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_TBB_HPP */
