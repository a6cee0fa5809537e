// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/counted_loop.hpp: how a loop of known size
 * (ostd/progress/track.hpp) counts its items. Nothing here is meant to be
 * used directly.
 *
 * Cheap items. The library notifies only when the fraction has moved by the
 * threshold since the value last sent, so most item reports send nothing.
 * The loop adds each item's weight to its own copy of the thread's totals,
 * with the library's own arithmetic (the same additions, in the same order),
 * and compares the sum with the smallest total at which the library would
 * notify, worked out from the value last sent with the library's own
 * rounding. Only there does it report, so the client hears the same values,
 * after the same items, with the same totals in the record, as a report an
 * item would give it; in between an item costs an addition, a comparison and
 * the stop poll.
 *
 * Nested work. While a listening loop runs, the thread's tracker is lent to
 * its items, as a share lends it (ostd/progress/detail/share_relay.hpp): the
 * enclosing state is kept here and the tracker starts afresh under a client
 * of the loop's own. Whatever a body reports (an inner loop, a two-pass
 * operation, a block of its own, a report through a block entered outside
 * the loop) is heard there and relayed into the loop's block as a fraction
 * of the running item's weight, never moving back and never past the item;
 * the item's end then counts it in full, exactly. So an inner loop moves the
 * client smoothly through its outer item, and the bodies' work can never
 * run the bar ahead of the loop.
 *
 * Header-only, C++17; needs exceptions.
 */
#ifndef OSTD_PROGRESS_DETAIL_COUNTED_LOOP_HPP
#define OSTD_PROGRESS_DETAIL_COUNTED_LOOP_HPP

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

#include "ostd_progress.h"
#include "ostd/progress/core.hpp"

#if defined(_MSC_VER) && !defined(__clang__)
#    define OSTD_PROGRESS_COLD __declspec(noinline)
#    define OSTD_PROGRESS_RARELY(condition) (condition)
#else
#    define OSTD_PROGRESS_COLD [[gnu::noinline, gnu::cold]]
#    define OSTD_PROGRESS_RARELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#endif

namespace ostd::progress::detail {

// The library's decision for a work report, as its accounting makes it: the
// fraction rounded to float and capped, sent when it differs from the value
// last sent by the threshold. Kept in step with the library's arithmetic.
inline float libraryFraction(double done, double estimate) noexcept {
    constexpr float kCap = 0.9999f;
    constexpr double kCapWide = static_cast<double>(kCap);
    constexpr double kFloatOverflow = -0x1.ffffffp127;
    if (!(estimate > 0.0)) return kCap;
    const double quotient = done / estimate;
    if (!(std::fabs(quotient) >= kCapWide)) return static_cast<float>(quotient);
    if (quotient >= kCapWide) return kCap;
    if (quotient <= kFloatOverflow) return -HUGE_VALF;
    return static_cast<float>(quotient);
}

inline bool librarySends(double done, const ostd_progressTracker &tracker) noexcept {
    const float fraction = libraryFraction(done, tracker.workEstimate);
    return std::fabs(fraction - tracker.progress.value) >= tracker.reportThreshold;
}

// Doubles in their order as integers, for a search between two of them.
inline std::int64_t orderKey(double x) noexcept {
    std::int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits >= 0 ? bits : -(bits & std::numeric_limits<std::int64_t>::max());
}
inline double fromOrderKey(std::int64_t key) noexcept {
    const std::int64_t bits = key >= 0 ? key : ((-key) | std::numeric_limits<std::int64_t>::min());
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The smallest total from `done` on at which the library would notify, or
// +infinity when no total would. Above `done` the decision only ever turns
// from no to yes (the fraction grows with the total and starts within the
// threshold of the value sent), so a search finds the edge exactly; a guess
// from the float the fraction must reach keeps it to a few steps.
inline double firstNotifyingTotal(double done, const ostd_progressTracker &tracker) noexcept {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (librarySends(done, tracker)) return done;
    if (std::isnan(done)) return kInf; // NaN stays NaN: the decision no longer changes
    double hi = std::numeric_limits<double>::max();
    if (!librarySends(hi, tracker)) {
        if (!librarySends(kInf, tracker)) return kInf;
        hi = kInf;
    }
    std::int64_t lo = orderKey(done), top = orderKey(hi);
    // The first float fraction that is sent, and the quotient that rounds to it.
    const float value = tracker.progress.value, threshold = tracker.reportThreshold;
    const double estimate = tracker.workEstimate;
    if (estimate > 0.0 && std::isfinite(estimate) && std::isfinite(value) && threshold > 0.0f) {
        float target = value + threshold;
        for (int i = 0; i < 4 && !(std::fabs(target - value) >= threshold); ++i)
            target = std::nextafter(target, HUGE_VALF);
        const float below = std::nextafter(target, -HUGE_VALF);
        const double guess = 0.5 * (static_cast<double>(below) + static_cast<double>(target)) * estimate;
        if (std::isfinite(guess) && guess > done && guess < hi) {
            // Gallop out from the guess until the edge is bracketed.
            const std::int64_t at = orderKey(guess);
            if (librarySends(guess, tracker)) {
                top = at;
                for (std::int64_t step = 1; step < (std::int64_t{1} << 40); step *= 4) {
                    const std::int64_t probe = at - step;
                    if (probe <= lo) break;
                    if (!librarySends(fromOrderKey(probe), tracker)) {
                        lo = probe;
                        break;
                    }
                    top = probe;
                }
            } else {
                lo = at;
                for (std::int64_t step = 1; step < (std::int64_t{1} << 40); step *= 4) {
                    const std::int64_t probe = at + step;
                    if (probe >= top) break;
                    if (librarySends(fromOrderKey(probe), tracker)) {
                        top = probe;
                        break;
                    }
                    lo = probe;
                }
            }
        }
    }
    // lo does not send, top does.
    while (top - lo > 1) {
        const std::int64_t mid = lo + (top - lo) / 2;
        if (librarySends(fromOrderKey(mid), tracker)) {
            top = mid;
        } else {
            lo = mid;
        }
    }
    return fromOrderKey(top);
}

// Polled where a thread has no request of a client to poll.
inline const std::atomic<Status> kNoStopRequest{0};

// What a loop that counts itself would otherwise keep in memory, kept in the
// loop's iterator, a local whose fields stay in registers: the count since
// the last report, where the next is due, and the stop request to poll.
struct LoopCursor {
    std::int64_t count = 0;                                    // items counted since the last report
    std::int64_t dueCount = std::numeric_limits<std::int64_t>::max(); // unit items: the count that reports
    double done = 0.0;                                         // weighted items: the total so far
    double due = std::numeric_limits<double>::infinity();      // weighted items: the total that reports
    const std::atomic<Status> *stop = &kNoStopRequest;         // the innermost client's request
    bool moreStops = false;                                    // outer links to poll as well
    bool integral = false;                                     // unit items counted as an integer
};

// A loop of known size over the thread's tracked work: its block, and the
// tracker lent to its items while a client listens.
class CountedLoop {
  public:
    /* The weight of the item now running, asked only when its body reports. */
    using WeightNow = double (*)(void *owner);

    /* Enters the loop's block as ostd/progress/track.hpp describes, with
     * `total` (not negative) as its amount; `typicalWeight` sizes the steps
     * relayed from inside an item; `unitItems`: every item weighs 1. Throws
     * the entry's failure. */
    CountedLoop(double total, double typicalWeight, bool unitItems, std::string_view label, WeightNow weightNow,
                void *owner)
        : stop_(threadState().stop), weightNow_(weightNow), owner_(owner), unitItems_(unitItems) {
        // An estimate of 0 is not reported: in the work pass the library
        // would take it for work of no known size and send its cap.
        if (threadNeedsExtraEstimate()) {
            resetThread();
            block_.emplace(label);
            if (total > 0.0) block_->reportEstimate(total);
        } else {
            block_.emplace(label);
            if (block_->estimateOnly()) {
                skip_ = true;
                if (total > 0.0) block_->reportEstimate(total);
                return;
            }
        }
        const ostd_progressTrackerBlock &block = block_->native();
        ostd_progressTracker *tracker = block.tracker;
        if (tracker == nullptr || tracker->callback.function == nullptr || block.savedMode != OSTD_PROGRESS_MODE_WORK)
            return; // nothing would be accounted: the items only run
        lend(*tracker, typicalWeight);
    }
    CountedLoop(const CountedLoop &) = delete;
    CountedLoop &operator=(const CountedLoop &) = delete;
    ~CountedLoop() { giveBack(); }

    /* True in an estimate pass: the items are skipped. */
    bool skipped() const noexcept { return skip_; }

    /* Where the iterator starts. */
    LoopCursor cursor() noexcept {
        LoopCursor cursor = dueFrom(syncDone_);
        const StopLink *link = stop_;
        while (link != nullptr && link->flag == nullptr)
            link = link->outer;
        cursor.stop = link != nullptr ? link->flag : &kNoStopRequest;
        for (link = link != nullptr ? link->outer : nullptr; link != nullptr; link = link->outer)
            cursor.moreStops = cursor.moreStops || link->flag != nullptr;
        return cursor;
    }

    /* An item of `weight` done, the iterator's cursor moved past it: reports
     * where due (throws the client's cancel). Inline: an addition, a store
     * for work the next body may report, two tests. */
    void add(LoopCursor &cursor, double weight) {
        if (OSTD_PROGRESS_RARELY(cursor.stop->load(std::memory_order_acquire) != 0 || cursor.moreStops))
            pollStops();
        if (cursor.integral) {
            liveCount_ = ++cursor.count;
            if (OSTD_PROGRESS_RARELY(cursor.count == cursor.dueCount || heard_)) cursor = settle(cursor, weight);
        } else {
            cursor.done += weight;
            liveDone_ = cursor.done;
            // A total that is not a number reports at every item, as the
            // library decides afresh for it (it sends the cap once where
            // there is no estimate either).
            if (OSTD_PROGRESS_RARELY(!(cursor.done < cursor.due) || heard_)) cursor = settle(cursor, weight);
        }
    }

    TrackerScope &block() noexcept { return *block_; }

    /* Gives the tracker back to the enclosing work, with the items counted;
     * the block's exit follows. */
    void giveBack() noexcept {
        if (tracker_ == nullptr) return;
        ostd_progressTracker *tracker = tracker_;
        tracker_ = nullptr;
        // An item left with its body's work relayed keeps what was heard.
        if (!heard_) saved_.workDone = totalSoFar();
        if (tracker->levelBuffer != nullptr) ostd_progressResetThread(); // what the items' work left owned
        *tracker = saved_;
    }

  private:
    // A total of unit items up to here is exact when counted as an integer.
    static constexpr double kExactInteger = 4503599627370496.0; // 2^52

    double totalSoFar() const noexcept {
        return integral_ ? syncDone_ + static_cast<double>(liveCount_) : liveDone_;
    }

    // The cursor from a report made at `done`: unit items count down to the
    // report due while the total is an integer a double holds exactly (the
    // additions an item would make then add nothing up); else, and for
    // weights, the total is summed as the library sums it.
    LoopCursor dueFrom(double done) noexcept {
        LoopCursor cursor;
        cursor.done = done;
        cursor.integral = integral_ = unitItems_ && std::fabs(done) < kExactInteger && std::floor(done) == done;
        if (tracker_ == nullptr) return cursor; // nothing reports
        const double due = firstNotifyingTotal(done, saved_);
        cursor.due = due;
        if (cursor.integral && due < kExactInteger) {
            const double items = std::ceil(due - done);
            cursor.dueCount = items >= 1.0 ? static_cast<std::int64_t>(items) : 1;
        }
        return cursor;
    }

    // As for a share, the steps an item's work is heard in move the client
    // by a twentieth of its threshold, so that its own steps stay within a
    // tenth of it; an item whose whole part is less than that is heard only
    // at its start and end (a threshold no fraction reaches), so that a
    // thousand inner loops cost no relays.
    static float lentThresholdFor(const ostd_progressTracker &tracker, double weight) noexcept {
        const float own = tracker.reportThreshold;
        if (tracker.workEstimate > 0.0 && std::isfinite(tracker.workEstimate) && weight > 0.0) {
            const double part = weight / tracker.workEstimate;
            const double step = 0.05 * static_cast<double>(own) / part;
            if (!(step < 1.0)) return 2.0f;
            return static_cast<float>(step > 1e-4 ? step : 1e-4);
        }
        return own;
    }

    void lend(ostd_progressTracker &tracker, double typicalWeight) noexcept {
        saved_ = tracker;
        syncDone_ = liveDone_ = tracker.workDone;
        lentThreshold_ = lentThresholdFor(tracker, typicalWeight);
        tracker_ = &tracker;
        tracker = fresh();
    }

    // What a client's callback block makes of a tracker outside tracked work,
    // with the params in place at once: a report through a block entered
    // outside the loop, which sends no start, still reaches forward().
    ostd_progressTracker fresh() noexcept {
        ostd_progressTracker record{};
        record.mode = OSTD_PROGRESS_MODE_WORK;
        record.callback.function = &forward;
        record.callback.params.userPointer = this;
        record.progress.params.userPointer = this;
        record.progress.value = -1.0f;
        record.reportThreshold = lentThreshold_;
        return record;
    }

    OSTD_PROGRESS_COLD void pollStops() const {
        if (const Status status = stopStatusOf(stop_); status != 0) throw Error(status);
    }

    // The report a loop reporting every item would make now; an item whose
    // body was heard counts in full from where it started.
    OSTD_PROGRESS_COLD LoopCursor settle(LoopCursor cursor, double weight) {
        double done = cursor.integral ? syncDone_ + static_cast<double>(cursor.count) : cursor.done;
        if (tracker_ == nullptr) { // nothing reports; a body's work was heard by no one
            heard_ = false;
            return cursor;
        }
        if (heard_) {
            heard_ = false;
            done = itemStart_ + weight;
            if (tracker_->levelBuffer != nullptr) ostd_progressResetThread();
            *tracker_ = fresh();
        }
        saved_.workDone = done;
        CallFrame frame;
        Status status;
        {
            const Swapped swapped{*this};
            status = ostd_progressTrackerBlock_reportWork(&block_->native(), 0.0); // the total is already in
        }
        syncDone_ = liveDone_ = saved_.workDone;
        liveCount_ = 0;
        LoopCursor next = dueFrom(syncDone_);
        next.stop = cursor.stop;
        next.moreStops = cursor.moreStops;
        check(status);
        return next;
    }

    // The lent tracker's client: whatever the running item's body reports.
    static Status OSTD_CALL forward(ostd_progress *progress) {
        auto *self = static_cast<CountedLoop *>(progress->params.userPointer);
        if (self == nullptr || self->tracker_ == nullptr) return 0; // params cleared by a reset, before a start
        return self->relay(progress->value);
    }

    Status relay(double value) {
        if (!heard_) {
            // The item's end settles it: the lent tracker is made fresh and
            // the item counted in full. Until then the enclosing total is
            // the items' before it, as a report an item leaves it.
            heard_ = true;
            itemStart_ = saved_.workDone = totalSoFar();
            relayed_ = 0.0;
            itemWeight_ = -1.0;
        }
        // The end (1.0) is not relayed: it also ends work left by an
        // exception. The item's end counts the rest.
        if (!(value > relayed_) || !(value < 1.0)) return stopStatusOf(stop_);
        if (itemWeight_ < 0.0) {
            double weight = 1.0;
            if (weightNow_ != nullptr) {
                try {
                    weight = weightNow_(owner_);
                } catch (...) {
                    if (CallFrame *frame = threadState().frame) frame->keep(std::current_exception());
                    return kStatusCallbackThrew;
                }
            }
            itemWeight_ = weight;
        }
        relayed_ = value;
        const double amount = itemStart_ + itemWeight_ * value - saved_.workDone;
        if (!(amount > 0.0)) return stopStatusOf(stop_);
        // The enclosing state goes back on the tracker for the one report,
        // so that the client sees its own record, and the lent one returns
        // exactly as the library left it, also when the thread ends inside.
        const Swapped swapped{*this};
        return ostd_progressTrackerBlock_reportWork(&block_->native(), amount);
    }

    class Swapped {
      public:
        explicit Swapped(CountedLoop &loop) noexcept : loop_(loop), lent_(*loop.tracker_) {
            *loop_.tracker_ = loop_.saved_;
        }
        ~Swapped() {
            loop_.saved_ = *loop_.tracker_;
            *loop_.tracker_ = lent_;
        }
        Swapped(const Swapped &) = delete;
        Swapped &operator=(const Swapped &) = delete;

      private:
        CountedLoop &loop_;
        const ostd_progressTracker lent_;
    };

    const StopLink *stop_;
    WeightNow weightNow_;
    void *owner_;
    bool unitItems_;
    bool integral_ = false; // the cursor counts unit items as an integer
    bool skip_ = false;
    bool heard_ = false; // the running item's body reported
    float lentThreshold_ = 0.0f;
    std::int64_t liveCount_ = 0; // the iterator's count, for a body that reports
    double liveDone_ = 0.0;      // the iterator's total, likewise
    double syncDone_ = 0.0;      // the total at the last report
    double itemStart_ = 0.0;
    double itemWeight_ = -1.0; // -1: not asked yet
    double relayed_ = 0.0;     // the running item's fraction relayed
    ostd_progressTracker *tracker_ = nullptr; // while lent
    ostd_progressTracker saved_{};            // the enclosing state while lent
    std::optional<TrackerScope> block_;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_COUNTED_LOOP_HPP */
