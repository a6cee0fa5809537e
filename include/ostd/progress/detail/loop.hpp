// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/loop.hpp: what the parallel-loop headers share
 * (ostd/progress/tbb.hpp, ostd/progress/openmp.hpp,
 * ostd/progress/execution.hpp). Nothing here is meant to be used directly.
 *
 * A parallel loop is a tracked operation whose amount is its number of
 * iterations. The engine (TBB, OpenMP, the standard algorithms) cuts the
 * iterations as it always does; each thread counts the iterations it runs in
 * a plain local counter, which it keeps from one piece of the loop to the
 * next, and every so many of them adds the count to the loop's one shared
 * total. "So many" adapts to the bodies' pace: a thread counts after a run
 * of 10 to 40 microseconds of bodies, adds about every 50 microseconds, and
 * never fewer than a few hundred times over the loop. The engines' headers
 * run the bodies in runs of that many with no count inside (in a function
 * of their own, compiled as the plain loop), so a body costs nothing more
 * than in the plain loop; only the additions, and the start and end of a
 * piece a run long or more, touch shared memory (see LoopStretch).
 *
 * The thread that started the loop, its owner, relays the total into the
 * loop's block at each of its own additions and once more at the end, so
 * the client's callback runs on the owner's thread only, as for any
 * operation, and the block receives exactly the number of iterations once
 * the loop is over. At each count every thread also looks for a stop:
 * the client's cancel (a negative status from a notification, or its
 * exception), a body's exception, or the engine's own cancellation. A
 * stopped loop runs no more bodies; the engine is told to stop handing out
 * work; the owner throws what stopped it once every thread has left.
 *
 * A loop started inside a body of another parallel loop is a part of that
 * body's iteration: it runs no operation of its own, and its iterations move
 * the outer loop's total by their share of that one iteration. A second
 * nested loop in the same iteration finds the iteration already taken and
 * moves nothing (the iteration's end does); the total never runs ahead of
 * the work, and the end is exact either way.
 *
 * Tracked work inside a body is not heard: bodies run with their thread's
 * tracking switched off (mode none), so that an operation a body calls can
 * never add to the loop's block or to another operation on that thread.
 * Where the engine is TBB, the bodies and the caller's wait are isolated
 * (tbb::this_task_arena::isolate): the tasks of a plain TBB algorithm a
 * body starts run on that body's thread, under its stretch, or on a thread
 * outside every loop, never on the caller waiting in TBB with its tracking
 * on, nor under another iteration's stretch.
 */
#ifndef OSTD_PROGRESS_LOOP_HPP
#define OSTD_PROGRESS_LOOP_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/stop_latch.hpp"
#include "ostd/progress/rollup.hpp"

namespace ostd::progress::detail {

/* The loop that owns a block: the shared total of every thread's iterations
 * (its nested loops' included), what stopped it, and its owner's relay. */
class LoopRoot {
  public:
    LoopRoot(ostd_progressTrackerBlock &block, double iterations) noexcept
        : block_(&block), ownerStop_(threadState().stop), iterations_(iterations),
          startDone_(block.tracker != nullptr ? block.tracker->workDone : 0.0), owner_(std::this_thread::get_id()) {}
    LoopRoot(const LoopRoot &) = delete;
    LoopRoot &operator=(const LoopRoot &) = delete;

    /* Any thread. */
    void contribute(double iterations) noexcept {
        double seen = done_.load(std::memory_order_relaxed);
        while (!done_.compare_exchange_weak(seen, seen + iterations, std::memory_order_relaxed)) {
        }
    }
    /* What stopped the loop, or a stop the owner's client asked for, which
     * then stops the loop: every thread hears it at its next count, before
     * the owner's next relay. */
    Status status() noexcept {
        if (const Status status = latch_.status(); status != 0) return status;
        const Status asked = stopStatusOf(ownerStop_);
        if (asked != 0) stop(asked, nullptr);
        return latch_.status();
    }
    bool stopped() noexcept { return status() != 0; }
    /* For the loop's threads' stop links: progress::stopStatus() in a body
     * is the loop's, then the owner's client's. */
    const std::atomic<Status> *stopFlag() const noexcept { return latch_.flag(); }
    const StopLink *ownerStop() const noexcept { return ownerStop_; }
    /* The first stop stands; true when this call made it. */
    bool stop(Status status, std::exception_ptr failure) noexcept { return latch_.stop(status, std::move(failure)); }
    /* A body's exception: Error keeps its status, anything else stops with
     * kStatusPartsStopped. After a stop it is the stop coming back. */
    void fail(std::exception_ptr failure) noexcept {
        const Status status = StopLatch::statusFor(failure);
        stop(status, std::move(failure));
    }
    bool ownedByThisThread() const noexcept { return block_ != nullptr && owner_ == std::this_thread::get_id(); }

    /* The owner's thread only: reports what has arrived since the last relay. */
    void relay() {
        if (stopped()) return; // the client hears nothing more after a stop
        const double value = std::min(done_.load(std::memory_order_relaxed), iterations_);
        if (value > relayed_) report(value);
    }

    /* The owner, once every thread has left the loop: the rest of the
     * iterations, or what stopped it. `complete` says whether the engine ran
     * every iteration; a loop that ended early with no stop of its own was
     * cancelled by its engine. */
    void finish(bool complete) {
        if (!stopped() && !complete) stop(kStatusCancelled, nullptr);
        if (!stopped()) {
            if (relayed_ < iterations_) report(iterations_);
            settleExactly();
        }
        if (stopped()) latch_.rethrow();
    }

  private:
    // The relays of a loop with nested loops are fractions, whose sum the
    // tracker rounds as it adds them: the last report makes the block's total
    // exactly its start plus the iterations. That difference is a few units
    // in the last place, computed exactly, and sends nothing.
    void settleExactly() {
        const ostd_progressTracker *tracker = block_->tracker;
        if (stopped() || tracker == nullptr || block_->savedMode != OSTD_PROGRESS_MODE_WORK) return;
        const double rest = (startDone_ + iterations_) - tracker->workDone;
        if (rest != 0.0 && std::fabs(rest) <= 1e-9 * iterations_) reportOrStopHere(rest);
    }

    // The client's cancel is published to the other threads as soon as its
    // callback returns, with no exception thrown on the way: a throw (the
    // first in a process, with the unwinder's tables cold, most of all) is
    // time in which every thread goes on starting bodies. Not noexcept: a
    // thread that ends inside the client's callback unwinds through here.
    void report(double value) {
        const double amount = value - relayed_;
        relayed_ = value;
        reportOrStopHere(amount);
    }

    void reportOrStopHere(double amount) {
        reportOrStop(block_, amount,
                     [this](Status status, std::exception_ptr thrown) { stop(status, std::move(thrown)); });
    }

    alignas(64) std::atomic<double> done_{0.0}; // written at every thread's additions: a line of its own
    StopLatch latch_;                           // what stopped the loop, read by every thread at its checks
    // Read by every thread, written by none while the loop runs.
    alignas(64) ostd_progressTrackerBlock *const block_;
    const StopLink *const ownerStop_; // the owner's thread's chain of requests, which outlives the loop
    const double iterations_;
    const double startDone_; // the tracker's work done when the loop began
    const std::thread::id owner_;
    alignas(64) double relayed_ = 0.0; // the owner's, written at each of its reports: off the line above
};

/* The owner's thread, out of work of its own: relays about every 50 us
 * while `busy()` (the engine's other threads still run bodies). */
template <class Busy> void relayWhile(LoopRoot &root, const Busy &busy) {
    using Clock = std::chrono::steady_clock;
    if (!busy()) return;
    Clock::time_point relayed = Clock::now();
    while (busy()) {
        const Clock::time_point now = Clock::now();
        if (now - relayed >= std::chrono::microseconds(50)) {
            root.relay();
            relayed = now;
        }
        std::this_thread::yield();
    }
}

inline std::uint64_t newLoopId() noexcept {
    static std::atomic<std::uint64_t> ids{0};
    return ids.fetch_add(1, std::memory_order_relaxed) + 1;
}

/* The most iterations between two additions for `iterations` over
 * `threads`: each thread adds at least a few hundred times. */
inline std::uint64_t mostPerAddition(double iterations, unsigned threads) noexcept {
    const double most = iterations / (256.0 * std::max(threads, 1u));
    return most < 1.0 ? 1 : most > 1e9 ? std::uint64_t{1000000000} : static_cast<std::uint64_t>(most);
}

/* One loop as its bodies see it: its root, what one of its iterations is
 * worth in the root's, and how many of its iterations the stretches begun
 * and ended have held (see LoopStretch for which stretches count there). */
class LoopShare {
  public:
    LoopShare(LoopRoot &root, double scale, double iterations, unsigned threads, bool nested = false) noexcept
        : root(root), scale(scale), most(mostPerAddition(iterations, threads)), id(newLoopId()), nested(nested),
          iterations_(iterations < 1.8e19 ? static_cast<std::uint64_t>(iterations) : ~std::uint64_t{0}) {}
    LoopShare(const LoopShare &) = delete;
    LoopShare &operator=(const LoopShare &) = delete;

    LoopRoot &root;
    const double scale;       // 1 for the root itself
    const std::uint64_t most; // the most iterations a thread counts between two additions
    const std::uint64_t id;   // tells this loop's threads' kept pace from an earlier loop's
    const bool nested;        // a loop inside another loop's body, whose share of it is settled at its end

    void begun(std::uint64_t iterations) noexcept {
        if (iterations != 0) begun_.fetch_add(iterations, std::memory_order_relaxed);
    }
    void ended(std::uint64_t iterations) noexcept {
        if (iterations != 0) ended_.fetch_add(iterations, std::memory_order_release);
    }
    /* Every iteration is in a stretch counted as begun: no work is left to take. */
    bool allBegun() const noexcept { return begun_.load(std::memory_order_relaxed) >= iterations_; }
    bool allEnded() const noexcept { return ended_.load(std::memory_order_acquire) >= iterations_; }

  private:
    const std::uint64_t iterations_;
    // Written at the stretches' starts and ends: a line of their own, away
    // from the values above that every count reads.
    alignas(64) std::atomic<std::uint64_t> begun_{0};
    std::atomic<std::uint64_t> ended_{0};
};

/* What a thread keeps between two stretches of the same loop: the pace it
 * found. Plain values only, so nothing runs at thread exit. */
struct LoopPace {
    std::uint64_t loop;
    std::uint64_t step;
};
inline LoopPace &threadPace() noexcept {
    thread_local LoopPace pace{0, 1};
    return pace;
}

/* What a thread keeps between two carried stretches of the same loop (see
 * LoopStretch): its pace, its count not yet added, and the short stretches
 * it ended that are not yet counted as begun and ended. Plain values only. */
struct LoopCarry {
    std::uint64_t loop = 0; // the loop's id; 0: none
    std::uint64_t step = 1;
    std::uint64_t run = 0;     // counted since the last checkpoint
    std::uint64_t pending = 0; // counted, not yet added
    std::uint64_t batched = 0; // iterations of short stretches ended, not yet counted as begun and ended
    double taken = 0.0;        // of `pending`, what nested loops took
    std::chrono::steady_clock::time_point last{}, added{}; // the last checkpoint, the last addition
};
inline LoopCarry &threadCarry() noexcept {
    thread_local LoopCarry carry;
    return carry;
}

class LoopStretch;
inline LoopStretch *&currentStretch() noexcept {
    thread_local LoopStretch *stretch = nullptr;
    return stretch;
}

/* A run of bodies, in a function of its own: compiled beside the counting
 * code, the bodies' loop lost its invariants to memory (GCC kept a body's
 * floating-point constants as memory operands in the loop, 1.2 times the
 * plain loop's time at 10 ns bodies); alone, it compiles as the plain loop
 * does. One call per run of thousands of bodies. */
template <class Run>
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#elif defined(_MSC_VER)
__declspec(noinline)
#endif
void runUncounted(Run &run, std::uint64_t n) {
    run(n);
}

/* A run of one loop's iterations on one thread (a TBB range, an OpenMP
 * thread's share): counts them and adds them to the root every so often.
 * While it lives, its thread's tracking is off and a loop started on the
 * thread is nested in it.
 *
 * A loop's own stretches (not a nested loop's, nor one below another
 * stretch on its thread) carry their thread's count from one to the next:
 * a thread counts and adds at its pace across them, not at each one's end.
 * At a loop's end TBB cuts the last ranges down to single iterations, one
 * stretch each; a compare-and-swap on the shared lines at each (the total,
 * the stretches begun and ended) cost 1.6 to 3 us of processor time a
 * stretch on 13 threads, and 5 % of a loop of 10 ns bodies. Such a stretch,
 * shorter than its thread's run, is also counted as begun and ended only
 * at its thread's next addition, both at once, so the owner never waits for
 * one that has ended; while any is not yet counted the owner, out of work,
 * waits in the engine instead of relaying (a wait of about a run). What a
 * thread has counted and not added when it leaves the loop (at most a run
 * and an addition's interval of its bodies) is heard at the loop's end,
 * which reports the whole. The owner's stretches add, count and relay at
 * each one's end, as ever. */
class LoopStretch {
  public:
    /* `holds`: the iterations the stretch is given (a TBB range, say), or 0
     * when the engine hands them out one by one (an OpenMP thread's share). */
    explicit LoopStretch(LoopShare &share, std::uint64_t holds = 0) noexcept
        : share_(share), outer_(currentStretch()), holds_(holds), owner_(share.root.ownedByThisThread()),
          carried_(!owner_ && outer_ == nullptr && !share.nested),
          stopLink_(share.root.stopFlag(), share.root.ownerStop()) {
        if (carried_) {
            const LoopCarry &carry = threadCarry();
            if (carry.loop == share.id) {
                step_ = carry.step;
                run_ = carry.run;
                pending_ = carry.pending;
                batched_ = carry.batched;
                taken_ = carry.taken;
                last_ = carry.last;
                added_ = carry.added;
            } else {
                last_ = Clock::now();
                added_ = last_;
            }
            short_ = holds_ != 0 && holds_ < step_;
        } else {
            const LoopPace &pace = threadPace();
            step_ = pace.loop == share.id ? pace.step : 1;
            last_ = Clock::now();
            added_ = last_;
        }
        if (!short_) share_.begun(holds_);
        currentStretch() = this;
        // Mode none: no report of a body's own tracked work counts anywhere.
        ostd_progressTrackerModeBlock_constructEnter(&quiet_, OSTD_PROGRESS_MODE_NONE);
    }
    // The thread is put back first: the owner's relay may pass a thread's
    // end (its client's callback calling pthread_exit).
    ~LoopStretch() noexcept(false) {
        ostd_progressTrackerModeBlock_destruct(&quiet_); // mode none: no notification either way
        currentStretch() = outer_;
        if (carried_) {
            if (short_) {
                batched_ += holds_;
            } else {
                add();
                share_.ended(holds_);
            }
            LoopCarry &carry = threadCarry();
            carry.loop = share_.id;
            carry.step = step_;
            carry.run = run_;
            carry.pending = pending_;
            carry.batched = batched_;
            carry.taken = taken_;
            carry.last = last_;
            carry.added = added_;
            return;
        }
        LoopPace &pace = threadPace();
        pace.loop = share_.id;
        pace.step = step_;
        add();
        share_.ended(holds_);
        if (!owner_) return;
        share_.root.relay();
        if (holds_ != 0 && !nestedInSameLoop()) relayWhileOthersFinish();
    }
    LoopStretch(const LoopStretch &) = delete;
    LoopStretch &operator=(const LoopStretch &) = delete;

    /* After each iteration. True once the loop has stopped: run no more. */
    bool counted() {
        ++pending_;
        return ++run_ >= step_ && checkpoint();
    }
    /* After `n` iterations at once. */
    bool counted(std::uint64_t n) {
        pending_ += n;
        run_ += n;
        return run_ >= step_ && checkpoint();
    }
    /* How many iterations to run before the next count. */
    std::uint64_t step() const noexcept { return step_; }
    /* Runs `count` iterations through `run(n)`, which runs the next n with
     * no count inside (so the compiler may unroll or vectorize them as the
     * plain loop), in runs of the thread's pace, counting after each run.
     * False once the loop has stopped. */
    template <class Run> bool runPaced(std::uint64_t count, Run &&run) {
        while (count != 0) {
            const std::uint64_t n = std::min(count, step_ - run_); // a carried run goes on where it was
            runUncounted(run, n);
            count -= n;
            if (counted(n)) return false;
        }
        return true;
    }

    /* Looks for a stop, adapts the pace, and every kAddEvery adds what was
     * counted and relays on the owner's thread. True once the loop has
     * stopped. */
    bool checkpoint() {
        run_ = 0;
        const Clock::time_point now = Clock::now();
        const Clock::duration took = now - last_;
        last_ = now;
        if (took < kBriefest && step_ < share_.most)
            step_ = std::min(step_ * 2, share_.most);
        else if (took > kLongest && step_ > 1)
            step_ /= 2;
        if (now - added_ >= kAddEvery || step_ >= share_.most) {
            added_ = now;
            add();
            if (owner_) share_.root.relay();
        }
        return share_.root.stopped();
    }

    /* Adds what was counted now, whatever the pace. */
    void flush() noexcept { add(); }

    bool stopped() noexcept { return share_.root.stopped(); }
    void fail(std::exception_ptr failure) noexcept { share_.root.fail(std::move(failure)); }
    LoopRoot &root() const noexcept { return share_.root; }

    /* The body about to run holds `iterations` (a range form's piece); 1 by
     * default. */
    void runningPiece(std::uint64_t iterations) noexcept { piece_ = static_cast<double>(iterations); }

    /* A loop nested in this stretch takes what is left of the running
     * iteration, at most one whole: its own iterations are worth that share,
     * in the root's iterations. A second nested loop in the same iteration
     * finds nothing left and moves nothing, so the total never runs ahead
     * of the work. */
    double takeIteration() noexcept {
        const double left = std::clamp(static_cast<double>(pending_) + piece_ - taken_, 0.0, 1.0);
        taken_ += left;
        return left * share_.scale;
    }

  private:
    using Clock = std::chrono::steady_clock;
    // A run of bodies lasts 10 to 40 microseconds: a stop reaches every
    // thread within one run. Looking costs two loads from lines no thread
    // writes before the stop; the addition, a compare-and-swap on the line
    // every thread writes, comes less often.
    static constexpr Clock::duration kBriefest = std::chrono::microseconds(10);
    static constexpr Clock::duration kLongest = std::chrono::microseconds(40);
    static constexpr Clock::duration kAddEvery = std::chrono::microseconds(50);

    // The owner's thread, with every iteration of the loop begun elsewhere:
    // nothing is left for it to take, so it relays until the others' last
    // stretches end, instead of waiting silent in the engine. Never when a
    // stretch of the same loop is below on this thread's stack: that one
    // cannot end while this thread waits.
    bool nestedInSameLoop() const noexcept {
        for (const LoopStretch *below = outer_; below != nullptr; below = below->outer_)
            if (&below->share_ == &share_) return true;
        return false;
    }
    void relayWhileOthersFinish() {
        relayWhile(share_.root, [this] { return share_.allBegun() && !share_.allEnded(); });
    }

    void add() noexcept {
        // Short stretches ended: counted as begun and ended at once, so
        // that the owner never sees one begun and not ended.
        if (batched_ != 0) {
            share_.begun(batched_);
            share_.ended(batched_);
            batched_ = 0;
        }
        // Iterations a nested loop took have been added by that loop; a
        // surplus taken waits for later counts, so the sum stays exact.
        const double credit = static_cast<double>(pending_) - taken_;
        pending_ = 0;
        if (credit > 0.0) {
            taken_ = 0.0;
            share_.root.contribute(credit * share_.scale);
        } else {
            taken_ = -credit;
        }
    }

    LoopShare &share_;
    LoopStretch *const outer_;
    const std::uint64_t holds_;
    const bool owner_;
    const bool carried_;  // keeps its thread's count in threadCarry() from one stretch to the next
    bool short_ = false; // carried, and shorter than a run: counted as begun and ended at the next addition
    StopLinkScope stopLink_;
    std::uint64_t pending_ = 0; // counted and not yet added
    std::uint64_t run_ = 0;     // counted since the last checkpoint
    std::uint64_t batched_ = 0; // short stretches' iterations, not yet counted as begun and ended
    std::uint64_t step_ = 1;
    double taken_ = 0.0;
    double piece_ = 1.0;
    Clock::time_point last_;  // the last checkpoint
    Clock::time_point added_; // the last addition
    ostd_progressTrackerModeBlock quiet_{};
};

/* Runs a parallel loop of `iterations` as a tracked operation, or as a part
 * of the running body's iteration when started inside another loop's body.
 * `run(LoopShare &)` runs the engine and returns true when the engine ran
 * every iteration (it was not cancelled from outside). */
template <class Run> void runLoop(double iterations, unsigned threads, Run &&run) {
    if (LoopStretch *outer = currentStretch()) {
        const double scale = outer->takeIteration() / std::max(iterations, 1.0);
        LoopShare share{outer->root(), scale, iterations, threads, true};
        const bool complete = run(share);
        // The outer loop's stop, coming back: the outer body sees it as any
        // stopped work does.
        if (share.root.stopped()) throw Error(share.root.status());
        if (!complete) throw Error(kStatusCancelled);
        return;
    }
    twoPass([&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(iterations);
            return;
        }
        LoopRoot root{block.native(), iterations};
        LoopShare share{root, 1.0, iterations, threads};
        bool complete = false;
        try {
            complete = run(share);
        } catch (...) {
            std::exception_ptr thrown = std::current_exception();
            if (!thrown) throw; // a forced unwind goes on
            root.fail(std::move(thrown));
        }
        root.finish(complete);
    });
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_LOOP_HPP */
