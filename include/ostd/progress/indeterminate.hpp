// SPDX-License-Identifier: MIT
/*
 * ostd/progress/indeterminate.hpp: work of no known size.
 *
 * Some work has no estimate to measure against (a stream read to its end,
 * a search that stops when it finds). Under no estimate the library has no
 * fraction to send: the first work report sends its cap, 0.9999, and nothing
 * more moves until the end sends 1.0. So the client sees 0.0, 0.9999, 1.0,
 * and the fraction in between says nothing.
 *
 * IndeterminateWork counts such work into the operation's block and, every
 * `every` units, notifies the client again with the value last sent, so that
 * a client that shows the count (the tracker's workDone; the ready bar draws
 * a count and a spinner for it) sees it move, and its cancel gets in. It
 * does so only while the thread's tracked work has no estimate: inside work
 * that has one, the fraction moves by itself and add() is a plain report.
 *
 *     progress::TrackerScope block{"reading"};
 *     progress::IndeterminateWork lines{block, 1000};
 *     while (std::getline(in, line)) lines.add(1.0); // throws the client's cancel
 *
 * Header-only, C++17.
 */
#ifndef OSTD_PROGRESS_INDETERMINATE_HPP
#define OSTD_PROGRESS_INDETERMINATE_HPP

#include <cmath>

#include "ostd/progress/core.hpp"

namespace ostd::progress {

/* Work of no known size counted into a tracker block, the client notified
 * again every `every` units while there is no estimate (see the top of the
 * file). */
class IndeterminateWork {
  public:
    /* Counts into `block`; the client hears the count every `every` units. */
    explicit IndeterminateWork(TrackerScope &block, double every = 1.0) noexcept
        : block_(&block.native()), every_(every > 0.0 ? every : 1.0), next_(every_) {}

    /* Reports `amount` done. Returns the callback's zero or positive status;
     * throws for a negative one, as TrackerScope::reportWork does. */
    Status add(double amount) {
        count_ += amount;
        const float sentBefore = lastSent();
        const Status status = checkCall([&] { return ostd_progressTrackerBlock_reportWork(block_, amount); });
        if (count_ < next_) return status;
        next_ = nextMark();
        if (lastSent() != sentBefore) return status; // the report itself notified
        return checkCall([&] { return heartbeat(); });
    }

    /* What has been added so far. */
    double count() const noexcept { return count_; }

  private:
    // The first multiple of `every` past the count, at once however far the
    // count jumped; where the count is so large that adding `every` no longer
    // changes it, the next representable count.
    double nextMark() const noexcept {
        const double mark = (std::floor(count_ / every_) + 1.0) * every_;
        return mark > count_ ? mark : std::nextafter(count_, HUGE_VAL);
    }

    float lastSent() const noexcept { return block_->tracker != nullptr ? block_->tracker->progress.value : -1.0f; }

    // The last notification again, where the library would send none: work
    // mode, a client listening, started, and no estimate.
    Status heartbeat() const noexcept {
        ostd_progressTracker *tracker = block_->tracker;
        if (tracker == nullptr || tracker->callback.function == nullptr) return 0;
        if (block_->savedMode != OSTD_PROGRESS_MODE_WORK || tracker->depth == 0) return 0;
        if (tracker->workEstimate > 0.0 || !(tracker->progress.value >= 0.0f)) return 0;
        return tracker->callback.function(&tracker->progress);
    }

    const ostd_progressTrackerBlock *block_;
    double every_;
    double next_;
    double count_ = 0.0;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_INDETERMINATE_HPP */
