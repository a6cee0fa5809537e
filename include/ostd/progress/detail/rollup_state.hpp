// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/rollup_state.hpp: what the owner and the parts of one
 * roll-up share (ostd/progress/rollup.hpp): the lanes the workers count in,
 * the owner's sleep and the stop, and the owner's relay into its block.
 * Nothing here is meant to be used directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_ROLLUP_STATE_HPP
#define OSTD_PROGRESS_DETAIL_ROLLUP_STATE_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/rollup_lanes.hpp"
#include "ostd/progress/detail/rollup_sleep.hpp"
#include "ostd/progress/detail/rollup_stop.hpp"

namespace ostd::progress::detail {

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
            listening_ =
                ownerTracker_->callback.function != nullptr && ownerBlock->savedMode == OSTD_PROGRESS_MODE_WORK;
        }
    }
    RollUpState(const RollUpState &) = delete;
    RollUpState &operator=(const RollUpState &) = delete;

    /* ---- Any thread */

    Status status() const noexcept { return stop_.status(); }

    /* What stops the parts: the roll-up's own stop, else a stop request of
     * the owner's client, which reaches them before the owner's next relay. */
    Status stopStatus() const noexcept {
        const Status status = stop_.status();
        if (status != 0) return status;
        // The owner's thread's requests live on its stack, gone with it.
        return gone_.load(std::memory_order_acquire) ? kStatusPartsStopped : stopStatusOf(ownerStop_);
    }
    /* The link a part's thread hears while it runs the part's work. */
    const std::atomic<Status> *stopFlag() const noexcept { return stop_.flag(); }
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
        if (!stop_.stop(status, std::move(failure))) return false;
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
        if (status() != 0) stop_.rethrow();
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
    // Beyond a float's rounding of a fraction: the step reaches the threshold.
    static constexpr double kStepMargin = 2e-6;
    static constexpr int kMostSteps = 256; // then the rest at once: a block whose estimate is far below the amount

    // The owner's hold counts for more than any number of parts left behind
    // can take away before the owner has counted them.
    static constexpr std::int64_t kHolderMargin = std::int64_t{1} << 62;

    struct alignas(kLine) Holders {
        std::atomic<std::int64_t> count{1 + kHolderMargin}; // the owner's; then the parts it left behind
    };

    static constexpr std::uint64_t kEndCount = RollUpLanes::kEndCount;
    static constexpr int kTargetShift = RollUpLanes::kTargetShift;
    static constexpr std::uint64_t kTargetMask = RollUpLanes::kTargetMask;
    static constexpr std::uint64_t kOwnerGone = RollUpLanes::kOwnerGone;
    using Lane = RollUpLanes::Lane;

    bool setEndTarget(int lane, std::uint64_t target) noexcept { return lanes_.setEndTarget(lane, target); }
    std::int64_t endedParts() const noexcept { return lanes_.endedParts(); }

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
        return reportOrStop(ownerBlock_, amount,
                            [this](Status status, std::exception_ptr thrown) { stop(status, std::move(thrown)); });
    }

    // Read by the workers at every notification: written once, at a stop.
    alignas(kLine) RollUpStop stop_;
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

    RollUpLanes lanes_;
    Holders holders_;
    OwnerArmed armed_;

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

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_ROLLUP_STATE_HPP */
