// SPDX-License-Identifier: MIT
/*
 * ostd/progress/rollup.hpp: one progress for work spread over many threads.
 *
 * The library tracks every thread on its own. A roll-up joins them: on the
 * owner's thread, inside the operation's TrackerScope, it stands for an
 * amount of that block's work that runs elsewhere and hands out parts, each
 * with a weight. A part runs on any thread around any tracked operation,
 * unchanged: the operation sees a listening client of its own, runs its two
 * passes as the outermost operation of that thread, and its notifications
 * carry the part's fraction over to the roll-up. The owner relays the
 * rolled-up fraction into the owner's block as ordinary work reports, so the
 * client's callback runs on the owner's thread only and sees one sequence.
 *
 *     progress::twoPass([&](progress::TrackerScope &block) {
 *         if (block.estimateOnly()) { block.reportEstimate(totalBytes); return; }
 *         progress::RollUp rollUp{block, totalBytes};
 *         rollUp.expectWeight(totalBytes); // optional: the shares are known from the start
 *         for (const File &f : files)
 *             pool.submit([part = rollUp.part(f.size), &f]() mutable { part.run([&] { hashFile(f); }); });
 *         rollUp.wait(); // throws the client's cancel or the first failure
 *     });
 *
 * Weights are shares: a part's fraction times its weight is its contribution,
 * a part that has ended counts in full, and the roll-up relays its amount
 * times the contributions over the total weight. The total is the one the
 * owner declared (expectWeight, or expectParts: a count of parts, those not
 * yet handed out taken at the mean weight so far), never less than the
 * weights handed out; undeclared, it is the weights handed out so far, so an
 * owner that hands out parts as it finds them hears a share of what it has
 * found. Either way the owner's block receives exactly the amount, to the
 * last bit, once every part has ended; the relayed value never moves back.
 *
 * A part's progress is its work's: the fraction of the tracked operation it
 * runs, never moving back; the end of that operation counts the part in
 * full only once run() returns, so work that runs several operations in a
 * row does not count twice. Give such work as a two-pass operation (a
 * callable taking TrackerScope &, run as twoPass): its estimate pass covers
 * them all, and the part moves as over one operation. A part's work returns
 * nothing or a Status (negative fails); any other result is refused at
 * compile time.
 *
 * The owner relays from wait() and relay(), and while its thread runs parts
 * itself (a pool whose waiting thread helps, an engine whose calling thread
 * takes a share, work stealing at any depth): each notification of such a
 * part relays into the owner's block, which is put back in place for the
 * report. A relay that covers more than the client's step reports it step
 * by step, so a bar over a roll-up moves as finely as over one thread.
 * When nobody listens at the owner, parts run their work without a client:
 * no estimate pass, no notifications.
 *
 * Cancel and failure fan out. A negative status from the owner's report (the
 * client cancelled), a part's work that throws or returns a negative status,
 * a part's thread that ends inside its work (pthread_exit, cancellation: the
 * unwind goes on, the part counts as ended, the status is
 * kStatusPartThreadEnded), stop the roll-up once, first come first served:
 * from then on the owner relays nothing, every running part's next
 * notification returns the status (the part's Error's status,
 * kStatusPartsStopped for any other exception) so that its operation unwinds
 * through its own error path, and a part that starts later does not run its
 * work. The wait returns once every started part has ended and throws what
 * stopped the roll-up: Error with the client's status unchanged (or the
 * client's callable's own exception), or the failing part's exception, or
 * Error with the status it returned.
 *
 * Rules. The RollUp is used on the owner's thread only, inside the block it
 * was made in: relay(), wait(), part() and the expect calls from another
 * thread, or after a block entered before the RollUp was left, throw
 * std::logic_error; so does wait() inside one of the roll-up's own parts
 * (it could never return) and an amount that is negative, NaN or infinite,
 * or an infinite weight. A part run from the owner's client's callback
 * during a relay fails the roll-up with std::logic_error. Not caught: a part
 * kept and never run nor destroyed keeps the wait waiting (a part counts as
 * ended once run or destroyed); a part run from the client's callback on a
 * report of the owner's own re-enters the client.
 *
 * Cost: a worker's reports stay on its own tracker; its notifications (about
 * a hundred a part) and the start and end of a part touch only counters of
 * the worker's own lane (one cache line of sixteen): no line shared by all
 * workers is written per part, and no lock is taken on the workers' path,
 * the wake-up of the owner included. The owner sleeps until what has
 * arrived would move its client by half a step (at least half a percent of
 * the roll-up) or the last part ends. One heap block per roll-up; nothing
 * per part or report.
 *
 * Header-only over the library's C interface and ostd/progress/core.hpp. C++17;
 * under C++20 on Linux the owner sleeps on an atomic (a futex), elsewhere on
 * a condition variable that the workers notify without its mutex, with a
 * tick of a millisecond that bounds a notification lost in between.
 */
#ifndef OSTD_PROGRESS_PARALLEL_HPP
#define OSTD_PROGRESS_PARALLEL_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "ostd/progress/core.hpp"

// The owner sleeps on an atomic where waiting on one is a futex (Linux,
// C++20); elsewhere on a condition variable with a tick, which bounds a
// notification lost in between, as a wait on an atomic cannot.
#if defined(__cpp_lib_atomic_wait) && defined(__linux__)
#    define OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC 1
#else
#    define OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC 0
#endif

namespace ostd::progress {

/* What the parts' notifications return once a part has thrown something
 * other than Error, or the roll-up was destroyed without a wait. */
inline constexpr Status kStatusPartsStopped = std::numeric_limits<Status>::min() + 1;
/* The status of a roll-up stopped because a part's thread ended inside the
 * part's work (pthread_exit, a cancellation reached there). */
inline constexpr Status kStatusPartThreadEnded = std::numeric_limits<Status>::min() + 2;

class RollUp;
class Part;

namespace detail {

class RollUpState;

// A part running on this thread: the parts running here form a stack, the
// innermost last. A part that finds tracked work on its thread puts the
// tracker's state aside here for as long as it runs.
struct PartFrame {
    const RollUpState *state;
    PartFrame *outer;
    ostd_progressTracker *lent; // the tracker whose state is in `saved`, or null
    ostd_progressTracker saved;
};

// Trivially destructible: nothing has to run at the thread's end.
inline PartFrame *&innermostPart() noexcept {
    thread_local PartFrame *innermost = nullptr;
    return innermost;
}

inline constexpr int kLanes = 16;
inline constexpr std::size_t kLine = 64;

// Threads take lanes in turn; a lane is shared only by threads a multiple
// of kLanes apart in that order.
inline unsigned laneOfThisThread() noexcept {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned lane = next.fetch_add(1, std::memory_order_relaxed) % kLanes;
    return lane;
}

inline void addTo(std::atomic<double> &total, double amount) noexcept {
    double seen = total.load(std::memory_order_relaxed);
    while (!total.compare_exchange_weak(seen, seen + amount, std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
}

// Where an owner sleeps. Slots live as long as the process, so that a part
// whose end lets the owner go (and free the roll-up) may still wake it;
// roll-ups that share a slot only wake each other in vain.
struct alignas(kLine) WakeSlot {
    std::atomic<std::uint32_t> epoch{0};
#if !OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC
    std::mutex mutex;
    std::condition_variable woken;
#endif
};

inline WakeSlot &wakeSlotOf(const void *state) noexcept {
    constexpr std::size_t kSlots = 64;
    static WakeSlot *const wakeSlots = new WakeSlot[kSlots]; // never freed: see above
    return wakeSlots[(reinterpret_cast<std::uintptr_t>(state) / kLine) % kSlots];
}

inline void wake(WakeSlot &slot) noexcept {
    slot.epoch.fetch_add(1, std::memory_order_acq_rel);
#if OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC
    slot.epoch.notify_all();
#else
    slot.woken.notify_all();
#endif
}

// Reads what an exception_ptr holds as a status: the Error's, else the
// status given for any other exception.
inline Status statusOf(const std::exception_ptr &failure, Status otherwise) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.status() < 0 ? error.status() : otherwise;
    } catch (...) {
        return otherwise;
    }
}

/* Shared by the owner and the parts of one roll-up. Workers write their
 * lane at a part's start and notifications, and the shared count of parts
 * at its end; the owner alone writes the rest, apart from the first stop. */
class RollUpState {
  public:
    RollUpState(ostd_progressTrackerBlock *ownerBlock, double amount) noexcept
        : ownerBlock_(ownerBlock), ownerTracker_(ownerBlock->tracker), amount_(amount),
          ownerThread_(std::this_thread::get_id()), ownerContext_(innermostPart()), ownerStop_(threadState().stop) {
        if (ownerTracker_ != nullptr) {
            ownerDepth_ = ownerTracker_->depth;
            base_ = after_ = ownerTracker_->workDone;
            listening_ = ownerTracker_->callback.function != nullptr && ownerBlock->savedMode == OSTD_PROGRESS_MODE_WORK;
        }
    }
    RollUpState(const RollUpState &) = delete;
    RollUpState &operator=(const RollUpState &) = delete;

    /* ---- Any thread */

    Status status() const noexcept { return status_.load(std::memory_order_seq_cst); }

    /* What stops the parts: the roll-up's own stop, else a stop request of
     * the owner's client, which reaches them before the owner's next relay. */
    Status stopStatus() const noexcept {
        const Status status = status_.load(std::memory_order_seq_cst);
        if (status != 0) return status;
        // The owner's thread's requests live on its stack, gone with it.
        return gone_.load(std::memory_order_acquire) ? kStatusPartsStopped : stopStatusOf(ownerStop_);
    }
    /* The link a part's thread hears while it runs the part's work. */
    const std::atomic<Status> *stopFlag() const noexcept { return &status_; }
    const StopLink *ownerStop() const noexcept { return ownerStop_; }
    bool listening() const noexcept { return listening_; }
    bool reportingNow() const noexcept { return reporting_; }
    bool onOwnerThread() const noexcept { return std::this_thread::get_id() == ownerThread_; }
    bool ownerGone() const noexcept { return gone_.load(std::memory_order_acquire); }

    void partStarted(unsigned lane) noexcept { lanes_[lane].started.fetch_add(1, std::memory_order_seq_cst); }

    /* Adds to the contributions, in weight units; wakes the owner when its
     * lane has brought what the owner waits for. */
    void contribute(double amount) noexcept {
        Lane &lane = lanes_[laneOfThisThread()];
        addTo(lane.done, amount);
        // Ordered after the addition, against the owner's arming and its
        // look at the lanes: one of the two sees the other.
        if (lane.done.load(std::memory_order_seq_cst) >= lane.wakeAt.load(std::memory_order_seq_cst) &&
            armed_.flag.load(std::memory_order_seq_cst) && armed_.flag.exchange(false))
            wake(wakeSlotOf(this));
    }

    /* A part has ended (or was dropped) on a thread of `lane`. It counts
     * in that lane's word, which also carries what the owner waits for; the
     * roll-up may be gone once the count is in, so nothing of it is read
     * after: the wake slot outlives it. */
    void partEnded(unsigned lane) noexcept {
        const bool stopped = status() != 0;
        WakeSlot &slot = wakeSlotOf(this);
        const std::uint64_t word = lanes_[lane].ends.fetch_add(1, std::memory_order_seq_cst);
        if ((word & kOwnerGone) != 0) {
            // The owner has left and counted this part among those it left
            // behind: the last of them frees the roll-up.
            if (holders_.count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
            return;
        }
        const std::uint64_t ended = (word & kEndCount) + 1;
        // Only the end that reaches the target wakes: one wake-up a target.
        if (stopped || ended == ((word >> kTargetShift) & kTargetMask)) wake(slot);
    }

    /* Stops the roll-up unless something already did; true when this did. */
    bool stop(Status status, std::exception_ptr failure) noexcept {
        if (stopClaimed_.exchange(true)) return false;
        failure_ = std::move(failure);
        status_.store(status, std::memory_order_seq_cst);
        wake(wakeSlotOf(this));
        return true;
    }

    /* ---- The owner's thread */

    void checkOwner(const char *what) const {
        if (!onOwnerThread())
            throw std::logic_error(std::string("ostd::progress::RollUp: ") + what +
                                   " called on a thread other than the owner's");
    }

    void handOut(double weight) noexcept {
        weights_ += weight;
        ++handedOut_;
    }

    void expectWeight(double total) noexcept { declaredWeight_ = total; }
    void expectParts(std::int64_t count) noexcept { declaredParts_ = count; }

    /* True while the owner's own block is still entered, as far as the
     * tracker's depth tells. */
    bool ownerBlockAlive() const noexcept {
        const ostd_progressTracker *state = ownerState();
        return ownerTracker_ == nullptr || (state != nullptr && state->depth >= ownerDepth_);
    }

    /* True when the calling thread runs, at any depth, a part of this roll-up. */
    bool insideOwnPart() const noexcept {
        for (const PartFrame *frame = innermostPart(); frame != nullptr; frame = frame->outer)
            if (frame->state == this) return true;
        return false;
    }

    /* Reports what has arrived since the last relay into the owner's block,
     * from wherever the owner's thread is: its own block, or a part it runs
     * at any depth (the owner's block is then put back for the report). */
    void relay() {
        if (status() != 0 || reporting_ || gone_.load(std::memory_order_relaxed)) return;
        const double value = currentValue();
        if (!(value > relayed_)) return;
        reportUpTo(value);
    }

    bool finished() const noexcept {
        // Ends only ever add up: read lane by lane, their sum is at most the
        // true one, and every part has ended once it reaches the parts.
        const std::int64_t ended = endedParts();
        if (ended >= handedOut_) return true;
        if (status() == 0) return false;
        // Stopped: the started parts must have ended. Ends are read before
        // starts, so a part counted as ended is counted as started.
        std::int64_t started = 0;
        for (const Lane &lane : lanes_)
            started += lane.started.load(std::memory_order_seq_cst);
        return ended >= started;
    }

    /* Sleeps until enough has arrived to relay, or a part the owner waits
     * for has ended, or the roll-up stopped. */
    void sleep() {
        WakeSlot &slot = wakeSlotOf(this);
        const std::uint32_t seen = slot.epoch.load(std::memory_order_acquire);
        const double denominator = totalWeight();
        const bool wantsProgress = status() == 0 && denominator > 0.0 && listening_;
        if (wantsProgress) {
            // Each lane that moved since the last sleep brings its share of
            // the step the owner waits for.
            int moving = 0;
            for (int i = 0; i < kLanes; ++i) {
                const double done = lanes_[i].done.load(std::memory_order_seq_cst);
                if (done != laneSeen_[i]) ++moving;
                laneSeen_[i] = done;
            }
            const double step = wakeShare() * denominator / std::max(moving, 1);
            for (int i = 0; i < kLanes; ++i)
                lanes_[i].wakeAt.store(laneSeen_[i] + step, std::memory_order_seq_cst);
            armed_.flag.store(true, std::memory_order_seq_cst);
        }
        // The ends worth waking for: the end that brings a lane to its
        // target. A lane that has ended no part yet wakes the owner at its
        // first; the lanes in use share the parts still running, each short
        // of its target by fewer than its share of them, so however the
        // rest end, one of them reaches a target.
        bool crossed = false;
        if (status() == 0) {
            std::uint64_t ends[kLanes];
            std::int64_t ended = 0;
            int used = 0;
            for (int i = 0; i < kLanes; ++i) {
                ends[i] = lanes_[i].ends.load(std::memory_order_seq_cst) & kEndCount;
                ended += static_cast<std::int64_t>(ends[i]);
                if (ends[i] != 0) ++used;
            }
            const std::int64_t running = handedOut_ - ended;
            const std::int64_t share = used > 0 ? std::max<std::int64_t>(1, running / used) : 1;
            for (int i = 0; i < kLanes; ++i) {
                const std::uint64_t step = ends[i] != 0 ? static_cast<std::uint64_t>(share) : 1;
                crossed |= setEndTarget(i, std::min<std::uint64_t>(ends[i] + step, kTargetMask - 1));
            }
        }
        // What arrived while arming is seen here or wakes the owner.
        const bool arrived = wantsProgress && currentValue() >= relayed_ + wakeShare() * amount_;
        if (!finished() && !arrived && !crossed) waitFor(slot, seen);
        armed_.flag.store(false, std::memory_order_relaxed);
        for (int i = 0; i < kLanes; ++i)
            setEndTarget(i, kTargetMask);
    }

    /* Once every part has ended: the rest of the amount, or what stopped. */
    void finish() {
        if (status() == 0 && relayed_ < amount_) reportUpTo(amount_);
        if (status() != 0) {
            if (failure_) std::rethrow_exception(failure_);
            throw Error(status());
        }
    }

    /* The owner leaves: what runs later has no block to report into. */
    void abandon() noexcept {
        gone_.store(true, std::memory_order_release);
        if (!finished()) {
            stop(kStatusPartsStopped, nullptr);
            WakeSlot &slot = wakeSlotOf(this);
            for (;;) {
                const std::uint32_t seen = slot.epoch.load(std::memory_order_acquire);
                if (finished()) break;
                waitFor(slot, seen);
            }
        }
        // Parts not started yet keep the roll-up: each lane is marked, and
        // what ends after the mark counts down the holders, the owner's own
        // hold (with its margin) going last.
        std::int64_t ended = 0;
        for (Lane &lane : lanes_)
            ended += static_cast<std::int64_t>(lane.ends.fetch_or(kOwnerGone, std::memory_order_seq_cst) & kEndCount);
        holders_.count.fetch_add(handedOut_ - ended - kHolderMargin, std::memory_order_acq_rel);
        if (holders_.count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

  private:
    static constexpr double kWakeShare = 0.005;
    static constexpr double kNever = std::numeric_limits<double>::infinity();
    // Beyond a float's rounding of a fraction: the step reaches the threshold.
    static constexpr double kStepMargin = 2e-6;
    static constexpr int kMostSteps = 256; // then the rest at once: a block whose estimate is far below the amount

    // A lane's end word: the parts ended on it, the count at which the owner
    // wants to hear of it, and the mark of an owner that has left.
    static constexpr std::uint64_t kEndCount = 0xFFFFFFFFu;
    static constexpr int kTargetShift = 32;
    static constexpr std::uint64_t kTargetMask = 0x7FFFFFFFu; // as a target: never
    static constexpr std::uint64_t kOwnerGone = std::uint64_t{1} << 63;
    // The owner's hold counts for more than any number of parts left behind
    // can take away before the owner has counted them.
    static constexpr std::int64_t kHolderMargin = std::int64_t{1} << 62;

    struct alignas(kLine) Lane {
        std::atomic<double> done{0.0};
        std::atomic<double> wakeAt{kNever};
        std::atomic<std::int64_t> started{0};
        std::atomic<std::uint64_t> ends{kTargetMask << kTargetShift};
    };
    struct alignas(kLine) Holders {
        std::atomic<std::int64_t> count{1 + kHolderMargin}; // the owner's; then the parts it left behind
    };

    // True when the lane has already reached the target: its end that did
    // came before, and will not wake the owner.
    bool setEndTarget(int lane, std::uint64_t target) noexcept {
        std::atomic<std::uint64_t> &word = lanes_[lane].ends;
        std::uint64_t seen = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(seen,
                                           (seen & (kEndCount | kOwnerGone)) | (target << kTargetShift),
                                           std::memory_order_seq_cst, std::memory_order_relaxed)) {
        }
        return (seen & kEndCount) >= target;
    }

    std::int64_t endedParts() const noexcept {
        std::int64_t ended = 0;
        for (const Lane &lane : lanes_)
            ended += static_cast<std::int64_t>(lane.ends.load(std::memory_order_seq_cst) & kEndCount);
        return ended;
    }
    struct alignas(kLine) Armed {
        std::atomic<bool> flag{false}; // the owner sleeps and waits for progress
    };

    static void waitFor(WakeSlot &slot, std::uint32_t seen) {
#if OSTD_PROGRESS_ROLLUP_SLEEPS_ON_ATOMIC
        slot.epoch.wait(seen, std::memory_order_acquire);
#else
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.woken.wait_for(lock, std::chrono::milliseconds(1),
                            [&] { return slot.epoch.load(std::memory_order_acquire) != seen; });
#endif
    }

    // The share of the roll-up worth waking for: half of what moves the
    // client by one step, and never less than half a percent.
    double wakeShare() const noexcept {
        const ostd_progressTracker *state = ownerState();
        if (state == nullptr || !(amount_ > 0.0) || !(state->workEstimate > 0.0)) return kWakeShare;
        const double half = 0.5 * static_cast<double>(state->reportThreshold) * state->workEstimate / amount_;
        return std::max(kWakeShare, std::min(half, 1.0));
    }

    double totalWeight() const noexcept {
        double total = weights_;
        if (declaredWeight_ > total) total = declaredWeight_;
        if (declaredParts_ > handedOut_) {
            const double mean = handedOut_ > 0 ? weights_ / static_cast<double>(handedOut_) : 1.0;
            total = std::max(total, weights_ + static_cast<double>(declaredParts_ - handedOut_) * mean);
        }
        return total;
    }

    double currentValue() const noexcept {
        const double denominator = totalWeight();
        if (!(denominator > 0.0)) return 0.0;
        double done = 0.0;
        for (const Lane &lane : lanes_)
            done += lane.done.load(std::memory_order_seq_cst);
        return amount_ * std::min(done / denominator, 1.0);
    }

    // Where the owner's block's tracker state is now: in the tracker itself
    // while the owner's thread is in the context the roll-up was made in,
    // else put aside by the part that the owner's thread entered from there.
    ostd_progressTracker *ownerState() const noexcept {
        PartFrame *frame = innermostPart();
        if (frame == ownerContext_) return ownerTracker_;
        for (; frame != nullptr; frame = frame->outer)
            if (frame->outer == ownerContext_) return frame->lent == ownerTracker_ ? &frame->saved : nullptr;
        return nullptr;
    }

    // Puts the owner's block's state back in the tracker for a report, and
    // the part's after it, even when the report ends the thread.
    class OwnerInPlace {
      public:
        OwnerInPlace(ostd_progressTracker *tracker, ostd_progressTracker *saved) noexcept
            : tracker_(tracker), saved_(saved) {
            if (saved_ == tracker_) return;
            live_ = *tracker_;
            *tracker_ = *saved_;
        }
        ~OwnerInPlace() {
            if (saved_ == tracker_) return;
            *saved_ = *tracker_;
            *tracker_ = live_;
        }
        OwnerInPlace(const OwnerInPlace &) = delete;
        OwnerInPlace &operator=(const OwnerInPlace &) = delete;

      private:
        ostd_progressTracker *tracker_;
        ostd_progressTracker *saved_;
        ostd_progressTracker live_{};
    };

    struct Reporting {
        bool &flag;
        explicit Reporting(bool &f) noexcept : flag(f) { flag = true; }
        ~Reporting() { flag = false; }
    };

    // Reports the relayed value up to `value`: exactly, in the owner's
    // block's own totals, and in steps of the client's threshold.
    void reportUpTo(double value) {
        if (ownerTracker_ == nullptr) {
            relayed_ = value; // nothing tracked on the owner's thread
            return;
        }
        ostd_progressTracker *state = ownerState();
        if (state == nullptr || state->depth < ownerDepth_) return; // the owner's block is not reachable from here
        const Reporting reporting{reporting_};
        const OwnerInPlace inPlace{ownerTracker_, state};
        ostd_progressTracker *tracker = ownerTracker_;
        // The owner's own reports since the last relay move the base.
        if (tracker->workDone != after_) base_ += tracker->workDone - after_;
        for (int steps = 0; relayed_ < value && status() == 0; ++steps) {
            double next = value;
            const bool stepping = tracker->callback.function != nullptr && tracker->workEstimate > 0.0 &&
                                  tracker->progress.value >= 0.0f && tracker->reportThreshold > 0.0f &&
                                  steps < kMostSteps;
            if (stepping) {
                // The work that moves the client's fraction by just over one
                // threshold from the value it last heard.
                const double reach = relayed_ +
                                     (static_cast<double>(tracker->progress.value) +
                                      static_cast<double>(tracker->reportThreshold) + kStepMargin) *
                                         tracker->workEstimate -
                                     tracker->workDone;
                if (reach > relayed_ && reach < value) next = reach;
            }
            const double target = base_ + next;
            if (!reportWork(target - tracker->workDone)) break;
            // A sum of steps may round away from the target: one more report,
            // exact now, of what is left.
            if (tracker->workDone != target && !reportWork(target - tracker->workDone)) break;
            relayed_ = next;
            after_ = tracker->workDone;
        }
        after_ = tracker->workDone;
    }

    // One report into the owner's block; false once the client stopped the
    // roll-up with it.
    bool reportWork(double amount) {
        Status status = 0;
        try {
            // Throws the client's callable's own exception, else Error(status).
            checkCall([&] { return status = ostd_progressTrackerBlock_reportWork(ownerBlock_, amount); });
            return true;
        } catch (...) {
            std::exception_ptr thrown = std::current_exception();
            if (!thrown) throw; // the thread ends in the client's callback: let the unwind pass
            stop(status < 0 ? status : statusOf(thrown, kStatusPartsStopped), std::move(thrown));
            return false;
        }
    }

    // Read by the workers at every notification: written once, at a stop.
    alignas(kLine) std::atomic<Status> status_{0};
    std::atomic<bool> gone_{false};
    ostd_progressTrackerBlock *const ownerBlock_;
    ostd_progressTracker *const ownerTracker_;
    const double amount_;
    const std::thread::id ownerThread_;
    const PartFrame *const ownerContext_;
    // The owner's thread's stop requests, which outlive the roll-up: its
    // client's scope was entered before the roll-up's block.
    const StopLink *const ownerStop_;
    std::int32_t ownerDepth_ = 0;
    bool listening_ = false;

    Lane lanes_[kLanes];
    Holders holders_;
    Armed armed_;

    // The first stop's claim and what it stopped with.
    alignas(kLine) std::atomic<bool> stopClaimed_{false};
    std::exception_ptr failure_;

    // The owner's thread alone.
    alignas(kLine) double weights_ = 0.0;
    std::int64_t handedOut_ = 0;
    double declaredWeight_ = 0.0;
    std::int64_t declaredParts_ = 0;
    double relayed_ = 0.0;
    double base_ = 0.0;  // the owner's block's work done at which the relayed value is 0
    double after_ = 0.0; // its work done after the last relay
    bool reporting_ = false;
    double laneSeen_[kLanes] = {};
};

/* A part's running record on its worker's stack: what the part's
 * notifications have contributed so far, and its place on the thread. */
class PartRun {
  public:
    PartRun(RollUpState &state, double weight) noexcept
        : state_(state), weight_(weight), lane_(laneOfThisThread()), onOwnerThread_(state.onOwnerThread()) {
        state_.partStarted(lane_);
        // Checked after the start counts: the owner's wait sees one or the other.
        if (const Status status = state_.stopStatus(); status != 0) {
            state_.stop(status, nullptr); // a request of the owner's client stops the roll-up here
            stopped_ = true;
        }
        frame_.state = &state_;
        frame_.outer = innermostPart();
        frame_.lent = nullptr;
        innermostPart() = &frame_;
    }
    ~PartRun() {
        close();
        state_.partEnded(lane_);
    }
    PartRun(const PartRun &) = delete;
    PartRun &operator=(const PartRun &) = delete;

    bool stoppedBeforeStart() const noexcept { return stopped_; }
    bool onOwnerThread() const noexcept { return onOwnerThread_; }
    RollUpState &state() noexcept { return state_; }
    PartFrame &frame() noexcept { return frame_; }

    /* The first failure stops the roll-up; after a stop, what the work
     * throws is the stop coming back. */
    void fail(std::exception_ptr failure) noexcept {
        const Status status = statusOf(failure, kStatusPartsStopped);
        state_.stop(status, std::move(failure));
    }

    /* The part's thread ends inside the work: the unwind goes on, past us. */
    void threadEnding() noexcept {
        std::exception_ptr failure;
        try {
            failure = std::make_exception_ptr(
                Error(kStatusPartThreadEnded, "ostd::progress: a part's thread ended inside the part's work "
                                              "(pthread_exit or a cancellation); the roll-up stopped"));
        } catch (...) {
        }
        state_.stop(kStatusPartThreadEnded, std::move(failure));
    }

    /* The part is over: its rest counts, and it leaves the thread's stack. */
    void close() noexcept {
        if (closed_) return;
        closed_ = true;
        if (last_ != 1.0) state_.contribute((1.0 - last_) * weight_);
        last_ = 1.0;
        innermostPart() = frame_.outer;
    }

    static Status OSTD_CALL forward(ostd_progress *progress) {
        auto *self = static_cast<PartRun *>(progress->params.userPointer);
        if (self == nullptr) return 0; // a report before any start carries no params
        const float value = progress->value;
        // An operation's end is not the part's: that comes when run() returns.
        if (value < 1.0f) {
            const double fraction = value > 0.0f ? static_cast<double>(value) : 0.0;
            if (fraction > self->last_) {
                self->state_.contribute((fraction - self->last_) * self->weight_);
                self->last_ = fraction;
            }
            // The owner's thread keeps relaying while it runs parts itself.
            if (self->onOwnerThread_) self->state_.relay();
        }
        return self->state_.stopStatus();
    }

  private:
    RollUpState &state_;
    const double weight_;
    const unsigned lane_;
    const bool onOwnerThread_;
    double last_ = 0.0;
    bool stopped_ = false;
    bool closed_ = false;
    PartFrame frame_{};
};

/* Gives a part a thread on which no tracked work is running. A thread that
 * is inside tracked work (the owner running a part itself, a part of a
 * nested roll-up) or has a client's callback installed lends its tracker:
 * the state is put aside in the part's frame and put back after it. */
class LentTracker {
  public:
    explicit LentTracker(PartFrame &frame) noexcept : frame_(frame) {
        ostd_progressTrackerModeBlock lookup;
        if (ostd_progressTrackerModeBlock_constructEnter(&lookup, OSTD_PROGRESS_MODE_NONE) < 0) return;
        ostd_progressTracker *tracker = lookup.tracker;
        ostd_progressTrackerModeBlock_destruct(&lookup); // mode none: no notification either way
        if (tracker == nullptr || (tracker->depth == 0 && tracker->callback.function == nullptr)) return;
        frame_.saved = *tracker;
        frame_.lent = tracker;
        tracker->mode = OSTD_PROGRESS_MODE_NONE;
        tracker->callback = ostd_progressCallback{};
        tracker->workDone = 0.0;
        tracker->workEstimate = 0.0;
        tracker->progress.value = -1.0f;
        tracker->progress.params = ostd_progressParams{};
        tracker->depth = 0;
        tracker->levelBuffer = nullptr;
    }
    ~LentTracker() {
        ostd_progressTracker *tracker = frame_.lent;
        if (tracker == nullptr) return;
        ostd_progressResetThread(); // releases what the part left in the tracker
        *tracker = frame_.saved;
        frame_.lent = nullptr;
    }
    LentTracker(const LentTracker &) = delete;
    LentTracker &operator=(const LentTracker &) = delete;

  private:
    PartFrame &frame_;
};

/* The part's callback block: the part's operation finds a listening client. */
class ForwardingScope {
  public:
    explicit ForwardingScope(PartRun &run) {
        ostd_progressCallback_construct(&callback_);
        callback_.function = &PartRun::forward;
        callback_.params.userPointer = &run;
        const Status status = ostd_progressCallbackBlock_constructEnter(&block_, &callback_);
        if (status < 0) throw Error(status);
    }
    ~ForwardingScope() { ostd_progressCallbackBlock_destruct(&block_); }
    ForwardingScope(const ForwardingScope &) = delete;
    ForwardingScope &operator=(const ForwardingScope &) = delete;

  private:
    ostd_progressCallback callback_;
    ostd_progressCallbackBlock block_{};
};

template <class Result> constexpr bool isPartResult() {
    return std::is_void_v<Result> || std::is_same_v<std::remove_cv_t<std::remove_reference_t<Result>>, Status>;
}

template <class Work> constexpr bool takesBlock() { return std::is_invocable_v<Work &, TrackerScope &>; }

template <class Work> Status runWork(Work &work) {
    if constexpr (takesBlock<Work>()) {
        using Result = std::invoke_result_t<Work &, TrackerScope &>;
        static_assert(isPartResult<Result>(),
                      "a part's work returns nothing or an ostd::progress::Status (negative fails), not another "
                      "value: a hash, a size or a bool would be taken for a status");
        if constexpr (std::is_void_v<Result>) {
            twoPass([&](TrackerScope &block) { std::invoke(work, block); });
            return 0;
        } else {
            return twoPass([&](TrackerScope &block) -> Status { return std::invoke(work, block); });
        }
    } else {
        static_assert(std::is_invocable_v<Work &>, "a part's work is called with nothing, or with TrackerScope &");
        using Result = std::invoke_result_t<Work &>;
        static_assert(isPartResult<Result>(),
                      "a part's work returns nothing or an ostd::progress::Status (negative fails), not another "
                      "value: a hash, a size or a bool would be taken for a status");
        if constexpr (std::is_void_v<Result>) {
            std::invoke(work);
            return 0;
        } else {
            return std::invoke(work);
        }
    }
}

} // namespace detail

/* A share of a roll-up's work, to be run once, on any thread. It moves and
 * does not copy; a part destroyed without running counts as ended, in full. */
class Part {
  public:
    Part() = default;
    /* Takes the part over; `other` is left as a part that has run. */
    Part(Part &&other) noexcept : state_(std::exchange(other.state_, nullptr)), weight_(other.weight_) {}
    /* Drops this part (it counts as ended), then takes `other`'s over. */
    Part &operator=(Part &&other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::exchange(other.state_, nullptr);
            weight_ = other.weight_;
        }
        return *this;
    }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
    ~Part() { drop(); }

    /* Runs `work()` (or, for a callable taking TrackerScope &, the two-pass
     * operation `work`) as this part, on the calling thread, unless the
     * roll-up has stopped: the work's tracked operation reports to the
     * roll-up and its notifications return the roll-up's stop. Throws no C++
     * exception: a failure of the work goes to the owner's wait. A thread
     * that ends inside the work (a forced unwind) goes on ending; the part
     * counts as ended and stops the roll-up. Returns true when the work ran
     * and returned without failure (nothing or a status that is not
     * negative). A part runs once; later calls return false. */
    template <class Work> bool run(Work &&work) {
        detail::RollUpState *state = std::exchange(state_, nullptr);
        if (state == nullptr) return false;
        detail::PartRun record(*state, weight_);
        if (record.stoppedBeforeStart()) return false;
        bool succeeded = false;
        try {
            succeeded = runIn(record, work);
        } catch (...) {
            std::exception_ptr thrown = std::current_exception();
            if (!thrown) {
                record.threadEnding();
                throw; // a forced unwind: the thread ends
            }
            record.fail(std::move(thrown));
        }
        record.close();
        // The owner's client hears at once of the parts the owner runs.
        if (record.onOwnerThread() && !state->ownerGone()) state->relay();
        return succeeded;
    }

    /* The weight given to RollUp::part; 0 once run. */
    double weight() const noexcept { return state_ ? weight_ : 0.0; }

  private:
    friend class RollUp;
    Part(detail::RollUpState *state, double weight) noexcept : state_(state), weight_(weight) {}

    template <class Work> static bool runIn(detail::PartRun &record, Work &work) {
        detail::RollUpState &state = record.state();
        if (record.onOwnerThread() && state.reportingNow())
            throw std::logic_error("ostd::progress::Part: run from the owner's client's callback during a relay");
        detail::LentTracker lent(record.frame());
        const detail::StopLinkScope stopping(state.stopFlag(), state.ownerStop());
        Status status = 0;
        if (state.listening()) {
            detail::ForwardingScope forwarding(record);
            status = detail::runWork(work);
        } else {
            status = detail::runWork(work); // nobody listens: no client, no estimate pass
        }
        if (status < 0) throw Error(status);
        return true;
    }

    void drop() noexcept {
        detail::RollUpState *state = std::exchange(state_, nullptr);
        if (state == nullptr) return;
        detail::PartRun ended(*state, weight_);
    }

    detail::RollUpState *state_ = nullptr;
    double weight_ = 0.0;
};

/* On the owner's thread, inside the block that stands for the work, in the
 * work pass: `amount` of that block's work runs as the parts handed out. */
class RollUp {
  public:
    /* Throws std::logic_error in an estimate pass, where no work runs: report
     * the amount as the estimate there instead; std::invalid_argument for an
     * amount that is negative, NaN or infinite. */
    RollUp(TrackerScope &block, double amount) : state_(makeState(block, amount)) {}
    /* Without a wait, stops the parts and waits for the started ones. */
    ~RollUp() { state_->abandon(); }
    RollUp(const RollUp &) = delete;
    RollUp &operator=(const RollUp &) = delete;

    /* A part of the given weight (bytes of a file, say); a negative or
     * undefined weight counts as 0; an infinite one throws
     * std::invalid_argument. */
    Part part(double weight = 1.0) {
        checkUse("part()");
        if (std::isinf(weight) && weight > 0.0)
            throw std::invalid_argument("ostd::progress::RollUp: a part of infinite weight");
        if (!(weight > 0.0)) weight = 0.0;
        state_->handOut(weight);
        return Part(state_, weight);
    }

    /* Declares the total weight of the parts to come, when the owner knows
     * it before handing them all out: the shares are taken over it (or over
     * the weights handed out, once they are more). */
    void expectWeight(double total) {
        checkUse("expectWeight()");
        if (!(total >= 0.0) || std::isinf(total))
            throw std::invalid_argument("ostd::progress::RollUp: an expected weight that is negative, NaN or infinite");
        state_->expectWeight(total);
    }

    /* Declares the number of parts to come in all: those not yet handed out
     * count at the mean weight of those handed out (1 before any). */
    void expectParts(std::int64_t count) {
        checkUse("expectParts()");
        if (count < 0) throw std::invalid_argument("ostd::progress::RollUp: a negative number of parts");
        state_->expectParts(count);
    }

    /* Relays the parts' progress into the block until every part has ended;
     * throws what stopped the roll-up once every started part has ended. */
    void wait() {
        checkUse("wait()");
        if (state_->insideOwnPart())
            throw std::logic_error("ostd::progress::RollUp: wait() inside one of its own parts would never return");
        for (;;) {
            state_->relay();
            if (state_->finished()) break;
            state_->sleep();
        }
        state_->finish();
    }

    /* For an event loop, or the owner's thread inside a part it runs:
     * relays what has arrived, without blocking. Returns true once every
     * part has ended (then as wait(): throws what stopped the roll-up),
     * false while parts are still to end. */
    bool relay() {
        checkUse("relay()");
        state_->relay();
        if (!state_->finished()) return false;
        state_->finish();
        return true;
    }

  private:
    static detail::RollUpState *makeState(TrackerScope &block, double amount) {
        if (block.estimateOnly())
            throw std::logic_error("ostd::progress::RollUp: made in an estimate pass, where the parts' work would run");
        if (!(amount >= 0.0) || std::isinf(amount))
            throw std::invalid_argument("ostd::progress::RollUp: an amount that is negative, NaN or infinite");
        return new detail::RollUpState(&block.native(), amount);
    }

    void checkUse(const char *what) const {
        state_->checkOwner(what);
        if (!state_->ownerBlockAlive())
            throw std::logic_error(std::string("ostd::progress::RollUp: ") + what +
                                   " after the block it was made in was left");
    }

    detail::RollUpState *state_;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_PARALLEL_HPP */
