// SPDX-License-Identifier: MIT
/*
 * ostd/progress/share.hpp: a tracked sub-operation run as a fixed share
 * of the enclosing block's work.
 *
 * Two sub-operations counted in their own units (records, then bytes) add
 * their units together when they run nested in one operation: the smaller
 * one's part of the bar is what its units happen to weigh. A share gives each
 * a fixed part instead. Inside the enclosing operation's block, `share(block,
 * 30, sub)` runs `sub` as 30 units of the block's work, whatever units `sub`
 * counts in: in the estimate pass it reports the 30 units as the estimate and
 * does not run `sub`; in the work pass `sub` runs as the outermost operation
 * under a client of the share's own (its two passes included), and each of
 * its notifications moves the block by that fraction of the 30 units, so the
 * client hears the steps as they come.
 *
 *     progress::twoPass([&](progress::TrackerScope &block) {
 *         progress::share(block, 30.0, [&] { importRecords(db); }); // 30 %, in records
 *         progress::share(block, 70.0, [&] { copyBlobs(db); });     // 70 %, in bytes
 *     });
 *
 * Shares nest to any depth (a sub-operation may run shares of its own). The
 * block's total after a share is exactly what one report of the share's
 * units leaves; nothing is allocated and no lock taken, at entry, exit or
 * any report. The client's cancel (a negative status, or its callable's
 * exception) comes back out of the sub-operation's own report, as if the
 * sub-operation had notified the client itself, and sticks: every later
 * notification of the sub-operation returns it. An exception of the
 * sub-operation leaves the share where it was; the block goes on from there.
 * While a share runs, report through the sub-operation's blocks only: the
 * enclosing block is lent to it and takes reports again once it is left.
 *
 * See ostd/progress/detail/share_relay.hpp for how the relay works. Header-only,
 * C++17; needs exceptions (ostd/progress/nothrow.hpp has a form without).
 */
#ifndef OSTD_PROGRESS_SHARE_SCOPE_HPP
#define OSTD_PROGRESS_SHARE_SCOPE_HPP

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/share_relay.hpp"

// The block's report goes into each relayed step (the relay calls it
// directly): the step's cost is mostly its calls. The entry and exit go into
// the caller, as a nesting level's do; what a share rarely does stays out of
// their way.
#if defined(__GNUC__) || defined(__clang__)
#    define OSTD_PROGRESS_DETAIL_INTO_STEP __attribute__((always_inline))
#    define OSTD_PROGRESS_DETAIL_SHARE_INLINE __attribute__((always_inline))
#    define OSTD_PROGRESS_DETAIL_SHARE_COLD __attribute__((noinline, cold))
#    define OSTD_PROGRESS_DETAIL_SHARE_OUT_OF_LINE __attribute__((noinline))
#else
#    define OSTD_PROGRESS_DETAIL_INTO_STEP
#    define OSTD_PROGRESS_DETAIL_SHARE_INLINE
#    define OSTD_PROGRESS_DETAIL_SHARE_COLD
#    define OSTD_PROGRESS_DETAIL_SHARE_OUT_OF_LINE
#endif

namespace ostd::progress {

/* A share entered for the scope's lifetime. In the estimate pass
 * estimateOnly() is true: the share was reported as the estimate, and the
 * sub-operation is skipped. The entry can fail only there, when the
 * estimate report notifies (a block entered in estimate mode inside a work
 * pass) and the client cancels: it throws Error then, and nothing is lent.
 * In the work pass the entry makes no call that can fail. Entered and left
 * on one thread, in order with the scopes of ostd/progress/core.hpp. */
class ShareScope : private detail::ShareRelay {
  public:
    /* Enters `share` units of `block`'s work (a share that is not a positive
     * finite number counts as 0); throws as said above. */
    OSTD_PROGRESS_DETAIL_SHARE_INLINE ShareScope(TrackerScope &block, double share)
        : ShareRelay(&block.native(), share) {
        const Status status = enter<&report>();
        if (status < 0) refuseEntry(status);
        level_.take();
    }
    ShareScope(const ShareScope &) = delete;
    ShareScope &operator=(const ShareScope &) = delete;

    /* Leaves the share; reports the rest of it unless the scope is left by
     * an exception. Statuses are dropped here: call exit() to see them. */
    OSTD_PROGRESS_DETAIL_SHARE_INLINE ~ShareScope() {
        if (done_) return;
        level_.releaseOrStop();
        if (!level_.leftByException()) {
            // The share's one report, made as the state goes back when it
            // notifies nobody.
            if (stopStatus() == 0 && leaveQuietly()) return;
            leave();
            finishDropped();
        }
        // Left by an exception: the base puts the state back.
    }

    /* Leaves the share now and reports the rest of it. Returns 0 or the
     * report's positive status; throws the client's cancel (its Error, or its
     * callable's exception), also when the sub-operation swallowed it.
     * Throws std::logic_error, leaving nothing, while a scope entered inside
     * this one is still entered. Once left, returns 0. */
    Status exit() {
        if (done_) return 0;
        level_.releaseOrThrow();
        done_ = true;
        if (stopStatus() == 0 && leaveQuietly()) return 0;
        leave();
        const Status status = finish<&report>();
        if (status < 0) rethrowKept(status);
        return status;
    }

    /* True in the estimate pass: skip the sub-operation. */
    bool estimateOnly() const noexcept { return way() == Way::estimate; }
    /* True while the sub-operation's notifications are relayed (a client
     * listens in the work pass). */
    bool relayed() const noexcept { return way() == Way::relayed; }
    /* The client's first negative status, else the last relayed report's. */
    Status status() const noexcept { return ShareRelay::status(); }
    /* True when status() is negative: a cancel or a failure. */
    bool cancelled() const noexcept { return ShareRelay::status() < 0; }
    /* The share entered, in units of the enclosing block (0 for one that
     * is not a positive finite number). */
    double share() const noexcept { return ShareRelay::share(); }

  private:
    // The block's report, the client's callable's exception kept: it goes
    // on to the call of this layer that the sub-operation is making (so it
    // comes out of the sub-operation's own report) and stays here for exit().
    OSTD_PROGRESS_DETAIL_INTO_STEP static Status report(detail::ShareRelay &relay,
                                                        const ostd_progressTrackerBlock *block, double amount,
                                                        bool estimate) {
        auto &self = static_cast<ShareScope &>(relay);
        // A stop asked for while the sub-operation runs comes back at its
        // next notification, relayed or not, as the client's own
        // notification would return it.
        Status status = relay.status() < 0 ? relay.status() : stopStatus();
        detail::ThreadState &thread = detail::threadState();
        if (block != nullptr && status == 0) {
            {
                const detail::SlotInPlace inPlace{thread, self.reported_};
                status = estimate ? ostd_progressTrackerBlock_reportEstimate(block, amount)
                                  : ostd_progressTrackerBlock_reportWork(block, amount);
            }
            // A report returns its callback's status unchanged: the slot
            // holds something only with a negative one.
            if (status < 0)
                self.keepReported(status);
        }
        if (status == kStatusCallbackThrew && self.thrown_) {
            if (detail::CallFrame *outer = thread.frame) outer->keep(self.thrown_);
        }
        return status;
    }

    // The destructor's report when it may notify: what the client's
    // callable throws dies here, with the scope.
    OSTD_PROGRESS_DETAIL_SHARE_OUT_OF_LINE void finishDropped() {
        const detail::SlotInPlace inPlace{detail::threadState(), reported_};
        finish<&report>();
    }

    // The estimate report cancelled at entry: nothing stays lent.
    [[noreturn]] OSTD_PROGRESS_DETAIL_SHARE_COLD void refuseEntry(Status status) {
        leave();
        rethrowKept(status);
    }

    void keepReported(Status status) noexcept {
        std::exception_ptr thrown = reported_.take();
        if (status == kStatusCallbackThrew && !thrown_) thrown_ = std::move(thrown);
    }

    [[noreturn]] void rethrowKept(Status status) {
        if (status == kStatusCallbackThrew && thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
        throw Error(status);
    }

    detail::ScopeLevel level_;
    std::exception_ptr thrown_; // the client's callable's exception behind kStatusCallbackThrew
    detail::ParkedFrame reported_; // in place around the block's one report
    bool done_ = false;
};

/* Runs `operation()` as `units` of `block`'s work (see above): skipped
 * in the estimate pass, relayed in the work pass. An operation may return
 * nothing or a Status; a negative one is thrown as Error. Returns 0, or the
 * operation's or the last report's positive status. */
template <class Operation> Status share(TrackerScope &block, double units, Operation &&operation) {
    ShareScope scope{block, units};
    if (scope.estimateOnly()) return scope.exit();
    const Status status = check(detail::callForStatus(operation));
    const Status exited = scope.exit();
    return status != 0 ? status : exited;
}

} // namespace ostd::progress

#undef OSTD_PROGRESS_DETAIL_INTO_STEP
#undef OSTD_PROGRESS_DETAIL_SHARE_INLINE
#undef OSTD_PROGRESS_DETAIL_SHARE_COLD
#undef OSTD_PROGRESS_DETAIL_SHARE_OUT_OF_LINE

#endif /* OSTD_PROGRESS_SHARE_SCOPE_HPP */
