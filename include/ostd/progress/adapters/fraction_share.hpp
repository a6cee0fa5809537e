// SPDX-License-Identifier: MIT
/*
 * ostd/progress/adapters/fraction_share.hpp: a share of a block's work, reported as a fraction,
 * for callbacks that another library calls.
 *
 * Foreign libraries report progress as a fraction of their own call, from
 * inside their own code, where no exception may pass. FractionShare turns such
 * fractions into work reports through a TrackerScope, `share` units of its
 * work for the whole call, without throwing: it keeps the client's first
 * negative status, reports nothing after it, and finish() throws it once the
 * foreign call has returned. The GDAL, libcurl and SQLite adapters are built
 * on it; it serves any other library's callback the same way.
 *
 * Header-only, C++17.
 */
#ifndef OSTD_PROGRESS_SHARE_HPP
#define OSTD_PROGRESS_SHARE_HPP

#include "ostd/progress/core.hpp"

namespace ostd::progress {

/* A share of a block's work that another library's callback reports, as
 * fractions of the share; what the adapters are built on. */
class FractionShare {
  public:
    /* `share` units of `block`'s work, to be reported as fractions of it. */
    FractionShare(TrackerScope &block, double share) noexcept : block_(&block.native()), share_(share) {}

    /* Reports up to `fraction` (0 to 1) of the share. A fraction at or below
     * the one reported (backwards, or NaN) reports nothing. Returns the
     * report's status, or the kept negative one. */
    Status reportFraction(double fraction) noexcept {
        if (fraction > 1.0) fraction = 1.0;
        return reportUpTo(fraction * share_);
    }
    /* Reports `amount` more, up to the share. */
    Status reportAmount(double amount) noexcept { return reportUpTo(reported_ + amount); }

    /* After the foreign call: throws the client's negative status (or its
     * callable's exception) when it cancelled; otherwise reports the rest of
     * the share and returns 0 or the callback's positive status. */
    Status finish() {
        const Status status = reportUpTo(share_); // the kept negative status once cancelled
        if (status < 0 && thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
        return check(status);
    }

    /* After a foreign call whose outcome is known.
     *
     * It completed: the work is done whatever the client answered meanwhile,
     * so the rest of the share is reported and nothing is thrown; a cancel
     * that came too late to stop the call (or a callable's exception) is
     * dropped here, and the operation's own next report hears the client
     * again. Returns 0 or the callback's positive status.
     *
     * It failed: throws the kept cancel, as finish() does, since the call
     * failed because it was stopped; a failure of the library's own reports
     * nothing more (the share was not done) and returns 0, for the caller to
     * handle. */
    Status finish(bool completed) {
        if (!completed) {
            if (status_ < 0) return finish();
            return 0;
        }
        const Status kept = status_;
        status_ = 0;
        const Status last = reportUpTo(share_);
        thrown_ = nullptr;
        status_ = kept < 0 ? kept : last;
        return last > 0 ? last : 0;
    }

    /* Keeps `status` (negative) as the reason the foreign call was stopped,
     * unless the client's own came first: a stop request that the adapter
     * carried into the library itself. */
    void stop(Status status) noexcept {
        if (status_ >= 0 && status < 0) status_ = status;
    }

    /* Sends the last notification again, where the library sends none:
     * for a foreign call that runs past its share, so that the client is
     * still heard (its cancel, its clock) while the fraction cannot move.
     * Only in work mode, with a client listening and the work started.
     * Returns as a report does. */
    Status resend() noexcept {
        if (status_ < 0) return status_;
        ostd_progressTracker *tracker = block_->tracker;
        if (tracker == nullptr || tracker->callback.function == nullptr || tracker->depth == 0) return 0;
        if (block_->savedMode != OSTD_PROGRESS_MODE_WORK || !(tracker->progress.value >= 0.0f)) return 0;
        detail::CallFrame frame;
        status_ = tracker->callback.function(&tracker->progress);
        if (status_ == kStatusCallbackThrew) thrown_ = frame.take();
        return status_;
    }

    /* The first negative status, else the last report's. */
    Status status() const noexcept { return status_; }
    /* True once a report has returned a negative status. */
    bool cancelled() const noexcept { return status_ < 0; }
    /* The units of the block's work this share stands for. */
    double share() const noexcept { return share_; }
    /* The part of the share reported so far. */
    double reported() const noexcept { return reported_; }

  private:
    Status reportUpTo(double target) noexcept {
        if (status_ < 0) return status_;
        if (target > share_) target = share_;
        if (!(target > reported_)) return 0;
        const double amount = target - reported_;
        reported_ = target;
        // The foreign library's call returns before finish() can throw: the
        // callable's exception is kept here until then, and dies with the share.
        detail::CallFrame frame;
        status_ = ostd_progressTrackerBlock_reportWork(block_, amount);
        if (status_ == kStatusCallbackThrew) thrown_ = frame.take();
        return status_;
    }

    const ostd_progressTrackerBlock *block_;
    double share_;
    double reported_ = 0.0;
    Status status_ = 0;
    std::exception_ptr thrown_; // the callable's exception behind kStatusCallbackThrew
};

/* The name of the first release; FractionShare since. */
using BlockShare [[deprecated("renamed ostd::progress::FractionShare")]] = FractionShare;

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_SHARE_HPP */
