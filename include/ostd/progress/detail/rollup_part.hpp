// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/rollup_part.hpp: a part as it runs on its worker
 * (ostd/progress/rollup.hpp): its record, the tracker it borrows, the client
 * its work finds, and the call of its work. Nothing here is meant to be used
 * directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_ROLLUP_PART_HPP
#define OSTD_PROGRESS_DETAIL_ROLLUP_PART_HPP

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/rollup_state.hpp"
#include "ostd/progress/detail/rollup_stop.hpp"

namespace ostd::progress::detail {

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
        const Status status = StopLatch::statusFor(failure);
        state_.stop(status, std::move(failure));
    }

    /* The part's thread ends inside the work: the unwind goes on, past us. */
    void threadEnding() noexcept {
        std::exception_ptr failure;
        try {
            failure = std::make_exception_ptr(Error(kStatusPartThreadEnded,
                                                    "ostd::progress: a part's thread ended inside the part's work "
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

template <class Work> constexpr bool takesBlock() { return std::is_invocable_v<Work &, TrackerScope &>; }

// What the work returns follows the one rule of detail/call_shape.hpp.
template <class Work> Status runWork(Work &work) {
    if constexpr (takesBlock<Work>()) {
        return twoPass([&](TrackerScope &block) -> Status { return callForStatus(work, block); });
    } else {
        static_assert(std::is_invocable_v<Work &>, "a part's work is called with nothing, or with TrackerScope &");
        return callForStatus(work);
    }
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_ROLLUP_PART_HPP */
