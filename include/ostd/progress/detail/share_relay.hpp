// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/share_relay.hpp: what the share scopes of
 * ostd/progress/share.hpp (with exceptions) and ostd/progress/nothrow.hpp
 * (without) have in common. Nothing here is meant to be used directly.
 *
 * A share runs a tracked sub-operation, unchanged, as `share` units of an
 * enclosing block's work. The sub-operation must see what the outermost
 * operation under a client sees (depth 0, a listening client, totals of its
 * own), so that it runs its own two passes and its fraction goes from 0.0 to
 * 1.0 over its own units. So the thread's tracker is lent: the enclosing
 * operation's state is put aside in the relay, and the tracker starts afresh
 * under a client of the relay's own. That client maps each notification of
 * the sub-operation into the enclosing block's units and reports the
 * difference there: on the enclosing state where it is kept aside, through a
 * block of the relay's own, so that a report that notifies nobody copies no
 * record. One that does notify finds a stand-in for the client's callback
 * there, which puts the enclosing state back on the tracker around the
 * client's call (the client hears it on the thread's own tracker record, as
 * always) and the lent state back after it. The
 * lent tracker reports finer than the enclosing one, by the share's part of
 * the enclosing estimate, so that the client still hears steps of its own
 * threshold, not coarser ones, where the sub-operation reports as finely.
 *
 * Exact: the enclosing block's total after the share is what one report of
 * `share` units would have left; the relayed value never moves back. The
 * client's first negative status sticks: every later notification of the
 * sub-operation returns it, so it unwinds through its own error path, and
 * nothing more is relayed. Reporting through the enclosing block while the
 * share is lent reaches the lent tracker, not the enclosing work: the
 * enclosing block waits until the share is left.
 *
 * The share's entry copies the record aside and writes the lent one; its exit
 * puts the record back and makes the share's one report, in the same writes
 * when that report notifies nobody (the library's rule for a report is known
 * here, with a margin: any doubt goes to the library's report). The record
 * goes back in the pieces the next entry reads it in, so that the next share
 * does not wait for this one's writes to reach the cache (docs/performance.md
 * has what the entry and exit cost beside a C nesting level).
 *
 * A report allocates nothing and takes no lock, and copies the tracker record
 * only when it notifies the client (four copies then). Nothing that reaches the client's
 * callback is noexcept: a thread that ends inside it (pthread_exit, a
 * cancellation) unwinds through here, and the tracker is put back on the
 * way. Needs no exceptions. Header-only, C++17.
 */
#ifndef OSTD_PROGRESS_SHARE_RELAY_HPP
#define OSTD_PROGRESS_SHARE_RELAY_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ostd_progress.h"

// The estimate pass's entry, out of the relayed entry's way.
#if defined(__GNUC__) || defined(__clang__)
#    define OSTD_PROGRESS_DETAIL_RELAY_COLD __attribute__((noinline, cold))
#else
#    define OSTD_PROGRESS_DETAIL_RELAY_COLD
#endif

namespace ostd::progress::detail {

class ShareRelay {
  public:
    /* How the share runs, decided at entry. */
    enum class Way : std::int32_t {
        plain,    // nobody listens (no tracker, no client, mode none): the sub-operation runs as it is
        estimate, // the enclosing block is an estimate pass: the share is its estimate; skip the sub-operation
        relayed,  // the tracker is lent and the sub-operation's notifications relayed
    };

    /* Makes the enclosing block's report of `amount` (the form's own way of
     * keeping what a callable throws); returns the status. With a null block
     * it reports nothing: it returns the kept negative status once more, to
     * a later notification of the sub-operation, else a stop asked for (the
     * form's own way of asking), else 0. The form gives it to enter() and
     * finish() at compile time, so that each relayed step calls it directly. */
    using Report = std::int32_t (*)(ShareRelay &relay, const ostd_progressTrackerBlock *block, double amount,
                                    bool estimate);

    ShareRelay(const ostd_progressTrackerBlock *enclosing, double share) noexcept
        : enclosing_(enclosing), share_(share > 0.0 && share <= kLargest ? share : 0.0) {}
    ShareRelay(const ShareRelay &) = delete;
    ShareRelay &operator=(const ShareRelay &) = delete;
    ~ShareRelay() { leave(); }

    /* Enters: returns 0, or the estimate report's status in the estimate
     * pass. A relayed entry makes no call that can fail. */
    template <Report Relay> std::int32_t enter() {
        ostd_progressTracker *tracker = enclosing_->tracker;
        if (enclosing_->entered == 0 || tracker == nullptr) return 0;
        if (enclosing_->mode == OSTD_PROGRESS_MODE_ESTIMATE) return enterEstimate<Relay>();
        const ostd_progressMode accounted = enclosing_->savedMode;
        if (tracker->callback.function == nullptr ||
            (accounted != OSTD_PROGRESS_MODE_WORK && accounted != OSTD_PROGRESS_MODE_ESTIMATE))
            return 0;
        lend(*tracker, &forward<Relay, false>);
        return 0;
    }

    /* Puts the enclosing state back (once; the destructor too). */
    void leave() noexcept {
        if (tracker_ == nullptr) return;
        ostd_progressTracker *tracker = tracker_;
        tracker_ = nullptr;
        // What the sub-operation left owned by the tracker (its level buffer).
        if (tracker->levelBuffer != nullptr) ostd_progressResetThread();
        putBack(*tracker, enclosing_state_.workDone);
    }

    /* leave() and finish() in one, when it returns true: the share's one
     * report folded into putting the enclosing state back, without a call,
     * when it is due and notifies nobody. That is a lent share whose client
     * kept no negative status, accounted as work, whose sub-operation left no
     * level buffer, whose report leaves the total on the share's end (as it
     * does but where the sum of the last amount rounds to a neighbour) and
     * moves the fraction by less than the threshold since the last value
     * sent: the library's rule, with a margin that leaves no doubt. It leaves
     * what the two would: the enclosing state back with the report's sum on
     * its total, nothing sent, the status 0. False: nothing done. The form
     * asks for no stop first. */
    bool leaveQuietly() noexcept {
        ostd_progressTracker *tracker = tracker_;
        if (tracker == nullptr || status_ < 0 || tracker->levelBuffer != nullptr || enclosing_->tracker != tracker ||
            enclosing_->savedMode != OSTD_PROGRESS_MODE_WORK)
            return false;
        // Read from the state aside, as leave() would put it back.
        const ostd_progressTracker &restored = enclosing_state_;
        if ((relayed_ > 0.0 ? client_ : restored.callback.function) == nullptr) return false;
        const double target = start_ + share_;
        const double done = restored.workDone;
        const double amount = target - done;
        if (!(amount > 0.0)) return false;
        const double sum = done + amount;
        if (sum != target) return false;
        // The fraction the library would compute, inside its cap: sent when
        // it has moved by the threshold from the last value sent.
        const double estimate = restored.workEstimate;
        if (!(estimate > 0.0)) return false;
        const double fraction = sum / estimate;
        if (!(std::fabs(fraction) < kFractionCap)) return false;
        const float moved = std::fabs(static_cast<float>(fraction) - restored.progress.value);
        if (!(moved < restored.reportThreshold * 0.9375f)) return false;
        tracker_ = nullptr;
        status_ = 0;
        putBack(*tracker, sum);
        return true;
    }

    /* After leave(): reports what the sub-operation left of the share.
     * Returns 0, that report's status, or the kept negative status. */
    template <Report Relay> std::int32_t finish() {
        if (status_ < 0 || way_ == Way::estimate || enclosing_->tracker == nullptr) return status_;
        ostd_progressTracker &tracker = *enclosing_->tracker;
        // A share that was not lent has no start of its own: it reports up
        // to the share's units on the work total.
        const bool lent = way_ == Way::relayed;
        const bool work = !lent || enclosing_->savedMode == OSTD_PROGRESS_MODE_WORK;
        const double start = lent ? start_ : 0.0;
        const std::int32_t status = relayTo(Relay, tracker, enclosing_, start, work, 1.0);
        // The library's sum of the last amount may round to a neighbour of
        // the target that no amount avoids (the total's low bits are not the
        // amount's): the total is put on the target, once it is that close.
        // Only where the report was accounted there: with tracking off (or a
        // work report in an estimate) the total is not the share's to move.
        const ostd_progressMode accounted = work ? OSTD_PROGRESS_MODE_WORK : OSTD_PROGRESS_MODE_ESTIMATE;
        if (enclosing_->savedMode != accounted) return status;
        double &sum = work ? tracker.workDone : tracker.workEstimate;
        const double target = start + share_;
        if (sum != target && std::fabs(sum - target) <= 4.0 * std::fabs(std::nextafter(target, HUGE_VAL) - target))
            sum = target;
        return status;
    }

    Way way() const noexcept { return way_; }
    /* The client's first negative status, else the last relayed report's. */
    std::int32_t status() const noexcept { return status_; }
    double share() const noexcept { return share_; }

  private:
    static constexpr double kLargest = std::numeric_limits<double>::max();
    // The library's cap on a fraction sent, 0.9999 as a float.
    static constexpr double kFractionCap = static_cast<double>(0.9999f);

    // Puts the state aside back on the tracker, with `workDone` on its work
    // total. Written in the pieces in which the next share's entry reads the
    // record (see lend), the total beside the estimate in one of them, so that
    // each of those reads finds one store to take its bytes from rather than
    // waiting for several to reach the cache.
    void putBack(ostd_progressTracker &tracker, double workDone) noexcept {
        // Once a step was relayed the state aside has the stand-in in the
        // client's place (see prepareAside).
        if (relayed_ > 0.0) enclosing_state_.callback.function = client_;
        constexpr std::size_t totals = offsetof(ostd_progressTracker, workDone);
        static_assert(offsetof(ostd_progressTracker, workEstimate) == totals + sizeof(double));
        const double pair[2] = {workDone, enclosing_state_.workEstimate};
        auto *to = reinterpret_cast<unsigned char *>(&tracker);
        const auto *from = reinterpret_cast<const unsigned char *>(&enclosing_state_);
        std::memcpy(to, from, totals);
        std::memcpy(to + totals, pair, sizeof pair);
        std::memcpy(to + totals + sizeof pair, from + totals + sizeof pair,
                    sizeof(ostd_progressTracker) - totals - sizeof pair);
    }

    template <Report Relay> OSTD_PROGRESS_DETAIL_RELAY_COLD std::int32_t enterEstimate() {
        way_ = Way::estimate;
        return keep(Relay(*this, enclosing_, share_, true));
    }

    // The lent tracker's threshold: a relayed step is a twentieth of the
    // client's, so that the client's own steps stay within a tenth of its
    // threshold when the sub-operation's reports are as fine as that. Below
    // 1e-4 the notifications would cost more than they show.
    static float lentThresholdFor(const ostd_progressTracker &tracker, double share) noexcept {
        const float own = tracker.reportThreshold;
        // Only a share of more than a twentieth of the estimate is relayed
        // finer; the filter, with room for rounding, spares a share of less
        // the two divisions.
        if (!(share > 0.04 * tracker.workEstimate)) return own;
        if (tracker.workEstimate > 0.0 && std::isfinite(tracker.workEstimate) && share > 0.0) {
            const double part = share / tracker.workEstimate; // the enclosing fraction the whole share moves
            const double finer = 0.05 * static_cast<double>(own) / part;
            if (finer < own) return static_cast<float>(finer > 1e-4 ? finer : 1e-4);
        }
        return own;
    }

    void lend(ostd_progressTracker &tracker, ostd_progressCallbackFn *forwarding) noexcept {
        enclosing_state_ = tracker;
        tracker_ = &tracker;
        way_ = Way::relayed;
        start_ = enclosing_->savedMode == OSTD_PROGRESS_MODE_WORK ? tracker.workDone : tracker.workEstimate;
        relayed_ = 0.0;
        const float threshold = lentThresholdFor(tracker, share_);
        // What a client's callback block makes of a tracker outside tracked
        // work (its callback installed, work mode, totals cleared), written
        // field by field in place: the whole record goes back at the end
        // anyway. The state aside is made ready for relayed reports at the
        // first one (prepareAside): a share that relays nothing writes it no
        // more than this copy.
        tracker.mode = OSTD_PROGRESS_MODE_WORK;
        tracker.callback.function = forwarding;
        tracker.callback.params = ostd_progressParams{0, 0, this};
        tracker.workDone = 0.0;
        tracker.workEstimate = 0.0;
        tracker.progress.value = -1.0f;
        tracker.progress.params = ostd_progressParams{0, 0, nullptr};
        tracker.reportThreshold = threshold;
        tracker.depth = 0;
        tracker.levelBuffer = nullptr;
    }

    // The relayed reports are made on the state kept aside, through a block
    // of the relay's own; a notification reaches the stand-in. Made ready
    // before the first relayed report, while relayed_ is still 0.
    void prepareAside() noexcept {
        client_ = enclosing_state_.callback.function;
        enclosing_state_.callback.function = &standIn;
        aside_.entered = 1;
        aside_.tracker = &enclosing_state_;
        aside_.savedMode = enclosing_->savedMode;
        aside_.mode = enclosing_->mode;
    }

    static double total(const ostd_progressTracker &tracker, bool work) noexcept {
        return work ? tracker.workDone : tracker.workEstimate;
    }

    std::int32_t keep(std::int32_t status) noexcept {
        if (status_ >= 0) status_ = status;
        return status_ < 0 ? status_ : status;
    }

    // Reports into the enclosing block up to `fraction` of the share: the
    // amount that takes the enclosing total (work or estimate) from `start`
    // to the start plus that part.
    std::int32_t relayTo(Report report, const ostd_progressTracker &enclosing, const ostd_progressTrackerBlock *block,
                         double start, bool work, double fraction) {
        const double target = fraction >= 1.0 ? start + share_ : start + share_ * fraction;
        const double current = total(enclosing, work);
        const double amount = target - current;
        if (!(amount > 0.0)) return 0;
        return keep(report(*this, block, amount, false));
    }

    // The lent tracker's client: the sub-operation's notifications. Lent as
    // the form that makes the state aside ready at the first relayed step and
    // then gives the tracker the form that relays only (when the tracker still
    // has it: a callback block of the sub-operation may have put its own in
    // place, and may put the first back at its exit, which then finds the
    // state ready).
    template <Report Relay, bool Ready> static std::int32_t OSTD_CALL forward(ostd_progress *progress) {
        auto *self = static_cast<ShareRelay *>(progress->params.userPointer);
        if (self == nullptr) return 0; // a report before any start carries no params
        // The end (1.0) is not relayed: it also ends work left by an
        // exception. The share's exit reports the rest, when it is due.
        const double value = progress->value;
        if (self->status_ < 0 || !(value > self->relayed_) || !(value < 1.0) || self->tracker_ == nullptr) {
            const std::int32_t polled = Relay(*self, nullptr, 0.0, false);
            return polled < 0 ? self->keep(polled) : 0;
        }
        if constexpr (!Ready) {
            if (self->relayed_ == 0.0) self->prepareAside();
            ostd_progressCallbackFn *&lent = self->tracker_->callback.function;
            if (lent == &forward<Relay, false>) lent = &forward<Relay, true>;
        }
        self->relayed_ = value;
        return self->relayTo(Relay, self->enclosing_state_, &self->aside_, self->start_,
                             self->aside_.savedMode == OSTD_PROGRESS_MODE_WORK, value);
    }

    // The client's callback as the state kept aside has it: a relayed report
    // that notifies. The enclosing state goes back on the tracker for the
    // client's call, so that the client sees its own tracker record, then
    // the lent one returns exactly as the library left it, and the state
    // aside takes what the call left.
    static std::int32_t OSTD_CALL standIn(ostd_progress *progress) {
        auto *self = reinterpret_cast<ShareRelay *>(reinterpret_cast<char *>(progress) -
                                                    offsetof(ostd_progressTracker, progress) -
                                                    offsetof(ShareRelay, enclosing_state_));
        // A guard, so that a thread ended inside the client's callable
        // (its stack unwound) still leaves the lent state on the tracker.
        const Swapped swapped{*self};
        return self->client_(&self->tracker_->progress);
    }

    class Swapped {
      public:
        explicit Swapped(ShareRelay &relay) noexcept : relay_(relay), lent_(*relay.tracker_) {
            *relay_.tracker_ = relay_.enclosing_state_;
            relay_.tracker_->callback.function = relay_.client_;
        }
        ~Swapped() {
            relay_.enclosing_state_ = *relay_.tracker_;
            relay_.enclosing_state_.callback.function = &standIn;
            *relay_.tracker_ = lent_;
        }
        Swapped(const Swapped &) = delete;
        Swapped &operator=(const Swapped &) = delete;

      private:
        ShareRelay &relay_;
        const ostd_progressTracker lent_;
    };

    // Written at construction: what every way reads.
    const ostd_progressTrackerBlock *enclosing_;
    double share_;
    ostd_progressTracker *tracker_ = nullptr; // while lent
    Way way_ = Way::plain;
    std::int32_t status_ = 0;
    // Written when lent, and read only once lent: left unwritten until then.
    double start_;    // the enclosing total at entry
    double relayed_;  // the sub-operation's fraction relayed so far (0 to 1); 0 until a step is relayed
    // Written at the first relayed step (prepareAside), and read only after it.
    ostd_progressCallbackFn *client_; // the client's callback, while the stand-in has its place
    ostd_progressTrackerBlock aside_; // the enclosing block's reports on the state aside
    ostd_progressTracker enclosing_state_;
};

} // namespace ostd::progress::detail

#undef OSTD_PROGRESS_DETAIL_RELAY_COLD

#endif /* OSTD_PROGRESS_SHARE_RELAY_HPP */
