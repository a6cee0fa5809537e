// SPDX-License-Identifier: MIT
/*
 * ostd/progress/openmp.hpp: an OpenMP `parallel for` with progress.
 *
 * progress::ompParallelFor(first, last, function, schedule) runs
 *
 *     #pragma omp parallel for schedule(kind, chunk)
 *     for (Index i = first; i < last; ++i) function(i);
 *
 * as a tracked operation whose amount is last - first: an OpenMP team runs
 * the iterations in the chunks the schedule given defines (static by
 * default; dynamic, guided and auto as OpenMP defines them), and the client
 * hears one sequence of values on the calling thread, which is the team's
 * thread 0.
 *
 *     progress::ompParallelFor(0, rows, [&](int row) { blur(image, row); }, {omp_sched_dynamic, 4});
 *
 * The calling thread relays while it runs its own iterations and, once it
 * has run out of them, while the others finish theirs.
 *
 * Stop: once the client cancels (a negative status from a notification, or
 * its callable's exception) or a body throws, every thread runs no more
 * bodies from its next count on (within about 40 microseconds of bodies on
 * a thread that runs; a thread the system has taken off its processor
 * stops when it runs again), and the call throws, at the end of the
 * parallel region, Error with the client's status, the callable's or the
 * body's own exception. An exception never crosses the region's edge,
 * which OpenMP does not allow. The team's threads take their iterations
 * from a counter of the loop's own, in the chunks the schedule defines
 * (static: a contiguous block a thread, or chunks dealt in turn; dynamic:
 * chunks to whichever thread asks; guided: chunks of the remaining
 * iterations over the threads, at least the chunk size; auto: static),
 * whether OMP_CANCELLATION is set or not: a stop ends every thread's share
 * at once, and the calling thread, out of iterations, relays while the
 * others finish, where an `omp for` would hold it silent in its closing
 * barrier.
 *
 * Do not hand out roll-up parts inside an OpenMP loop: RollUp::part belongs
 * to the roll-up's owner's thread. This loop counts the iterations itself.
 *
 * A progress::ompParallelFor inside a body of another loop of these
 * headers counts as that body's iteration (with OpenMP's default of one
 * active level, its region runs on the body's thread alone). Tracked work
 * that a body calls is not heard (see ostd/progress/detail/loop.hpp).
 *
 * Header-only, C++17; compile and link with OpenMP (-fopenmp, OpenMP::OpenMP_CXX).
 */
#ifndef OSTD_PROGRESS_OPENMP_HPP
#define OSTD_PROGRESS_OPENMP_HPP

#ifndef _OPENMP
#    error "ostd/progress/openmp.hpp needs OpenMP: compile with -fopenmp (CMake: OpenMP::OpenMP_CXX)"
#endif

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "ostd/progress/detail/loop.hpp"

namespace ostd::progress {

/* An OpenMP schedule: the kind and the chunk size (0: the kind's default). */
struct OmpSchedule {
    omp_sched_t kind = omp_sched_static; /* static, dynamic, guided or auto */
    int chunk = 0;                       /* the chunk size; 0: the kind's default */
};

namespace detail {

/* The iterations [begin, end) after `first`, in runs of the thread's pace
 * with no count inside, which the compiler may unroll or vectorize as the
 * plain loop; false once the loop has stopped. */
template <class Function, class Index>
bool ompRunChunk(const Function &function, Index first, std::uint64_t begin, std::uint64_t end, LoopStretch &stretch) {
    using Unsigned = std::make_unsigned_t<Index>;
    try {
        std::uint64_t next = begin;
        return stretch.runPaced(end - begin, [&](std::uint64_t run) {
            // In a local of the run's own, as in the plain loop (see tbb.hpp).
            std::uint64_t k = next;
            for (const std::uint64_t stop = k + run; k != stop; ++k)
                function(static_cast<Index>(static_cast<Unsigned>(static_cast<Unsigned>(first) + k)));
            next = k;
        });
    } catch (...) {
        std::exception_ptr thrown = std::current_exception();
        if (!thrown) throw; // a forced unwind goes on
        stretch.fail(std::move(thrown));
        return false;
    }
}

/* Hands out the iterations [0, n) as OpenMP's schedules do, from a counter
 * of the loop's own, so that a stop ends every thread's share at once (an
 * `omp for` that cannot be cancelled would have each thread pass over the
 * rest of its iterations one by one) and so that the calling thread, out of
 * iterations, goes on relaying while the others finish (in an `omp for`,
 * cancellable or not, it would wait silent in the loop's closing barrier).
 * Auto is taken as static. */
class OmpDealer {
  public:
    OmpDealer(std::uint64_t iterations, OmpSchedule schedule) noexcept
        : iterations_(iterations), kind_(static_cast<omp_sched_t>(static_cast<unsigned>(schedule.kind) &
                                                                  ~static_cast<unsigned>(omp_sched_monotonic))),
          chunk_(schedule.chunk > 0 ? static_cast<std::uint64_t>(schedule.chunk) : 0) {}

    /* The next chunk [begin, end) for `thread` of `threads`, whose own count
     * of chunks taken is `round`; false once none is left for it. */
    bool next(std::uint64_t thread, std::uint64_t threads, std::uint64_t &round, std::uint64_t &begin,
              std::uint64_t &end) noexcept {
        // A team of one runs every chunk in turn whatever the kind: one block,
        // without a step on the shared counter for each chunk.
        if (threads == 1) {
            if (round++ != 0) return false;
            begin = 0;
            end = iterations_;
            return begin < end;
        }
        if (kind_ == omp_sched_dynamic) {
            const std::uint64_t chunk = chunk_ > 0 ? chunk_ : 1;
            begin = next_.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= iterations_) return false;
            end = begin + std::min(chunk, iterations_ - begin);
            return true;
        }
        if (kind_ == omp_sched_guided) {
            const std::uint64_t least = chunk_ > 0 ? chunk_ : 1;
            std::uint64_t taken = next_.load(std::memory_order_relaxed), size = 0;
            do {
                if (taken >= iterations_) return false;
                const std::uint64_t left = iterations_ - taken;
                size = std::min(left, std::max(least, (left + threads - 1) / threads));
            } while (!next_.compare_exchange_weak(taken, taken + size, std::memory_order_relaxed));
            begin = taken;
            end = taken + size;
            return true;
        }
        if (chunk_ == 0) { // static: one contiguous block a thread
            if (round++ != 0) return false;
            const std::uint64_t share = iterations_ / threads, extra = iterations_ % threads;
            begin = thread * share + std::min(thread, extra);
            end = begin + share + (thread < extra ? 1 : 0);
            return begin < end;
        }
        // static with a chunk: chunks dealt round-robin
        const std::uint64_t chunks = iterations_ / chunk_ + (iterations_ % chunk_ != 0 ? 1 : 0);
        const std::uint64_t index = round++ * threads + thread;
        if (index >= chunks) return false;
        begin = index * chunk_;
        end = begin + std::min(chunk_, iterations_ - begin);
        return true;
    }

  private:
    const std::uint64_t iterations_;
    const omp_sched_t kind_;
    const std::uint64_t chunk_;
    // Taken from at every dynamic or guided chunk: a line of its own, away
    // from the values above that every take reads (on one line, a take
    // waited for the line twice, shared for the read, then owned).
    alignas(64) std::atomic<std::uint64_t> next_{0};
};

template <class Index, class Function>
bool runOmp(LoopShare &share, Index first, Index last, const Function &function, OmpSchedule schedule, int threads) {
    using Unsigned = std::make_unsigned_t<Index>;
    const std::uint64_t iterations = static_cast<Unsigned>(static_cast<Unsigned>(last) - static_cast<Unsigned>(first));
    OmpDealer dealer(iterations, schedule);
    std::atomic<int> finished{0};
#pragma omp parallel num_threads(threads)
    {
        // No barrier at the start: a thread begins its share as soon as it
        // runs, as in the plain loop.
        LoopStretch stretch(share);
        const bool relaying = share.root.ownedByThisThread();
        const auto thread = static_cast<std::uint64_t>(omp_get_thread_num());
        const auto team = static_cast<std::uint64_t>(omp_get_num_threads());
        std::uint64_t round = 0, begin = 0, end = 0;
        bool stopped = stretch.stopped();
        while (!stopped && dealer.next(thread, team, round, begin, end))
            stopped = !ompRunChunk(function, first, begin, end, stretch);
        stretch.flush(); // the calling thread's relays hear all of it from here on
        finished.fetch_add(1, std::memory_order_acq_rel);
        // The calling thread, out of iterations: relays while the team's
        // others finish theirs.
        if (relaying)
            relayWhile(share.root, [&] { return finished.load(std::memory_order_acquire) < static_cast<int>(team); });
    }
    return true; // OpenMP has no cancellation from outside the loop
}
} // namespace detail

/* `function(i)` for every i in [first, last), over an OpenMP team of
 * `threads` (0: OpenMP's choice) with `schedule`. Throws as described above. */
template <class Index, class Function>
void ompParallelFor(Index first, Index last, const Function &function, OmpSchedule schedule = {}, int threads = 0) {
    static_assert(std::is_integral_v<Index>, "the indices are integers, as OpenMP's loops take them");
    if (last < first) last = first;
    const int team = threads > 0 ? threads : omp_get_max_threads();
    detail::runLoop(
        static_cast<double>(last) - static_cast<double>(first), static_cast<unsigned>(team),
        [&](detail::LoopShare &share) { return detail::runOmp(share, first, last, function, schedule, team); });
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_OPENMP_HPP */
