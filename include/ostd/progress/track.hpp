// SPDX-License-Identifier: MIT
/*
 * ostd/progress/track.hpp: a range whose loop counts itself.
 *
 *     for (const File &file : progress::track(files, "hashing"))
 *         hash(file);
 *
 * The loop is an operation of its own: one unit an item (or a weight an
 * item, `.weighted(f)`), its label on the thread's label path while it
 * runs, and optionally a label an item (`.labelled(f)`) while that item's
 * body runs and its report is made. Where the loop runs decides what it does,
 * as for any operation of this layer:
 *   - outermost under a listening client: the thread's totals are cleared,
 *     the range's size is the estimate, and every item done is reported, so
 *     the client hears 0.0, a step each hundredth, 1.0;
 *   - in an estimate pass (inside a twoPass operation): the size is reported
 *     as the estimate and the loop runs no item, as an estimate pass skips
 *     the work;
 *   - in a work pass: every item done is reported, nothing more.
 * A range of unknown size (input iterators, a size that needs a second walk
 * the range cannot give) is work of no known size (see
 * IndeterminateWork, below): the client hears the count every item.
 * Inside an operation that has an estimate, run such a loop in a share
 * (ostd/progress/share.hpp), which gives it a known part.
 *
 * An item is done, and reported, when the loop moves past it (a `break`
 * reports nothing for the item it leaves). The report throws the client's
 * cancel as Error, and every move polls the stop request (stopStatus()):
 * both come out of the loop's increment, and the loop's block ends with the
 * exception. Weights that are not a positive finite number count as 0; when
 * every weight is 0 the items count one each. A range is iterated once; the
 * view keeps a reference to an lvalue range and owns an rvalue one.
 *
 * A loop of known size calls the library only where a report would notify
 * (detail/counted_loop.hpp): the client hears the same values after the
 * same items, with the same totals in its record, as from a report an item,
 * and a cancel comes out of the same item's increment; in between an item
 * costs a count and the stop poll.
 *
 * Work inside an item counts as that item's share. While a client listens,
 * the items' bodies run on the thread's tracker lent to the loop, as a share
 * runs (ostd/progress/share.hpp): an inner loop, a two-pass operation or a
 * block of the body's own sees the outermost operation under a client (its
 * estimate pass included), and its fraction moves the client through the
 * running item's part, never back and never past it; the item's end counts
 * it in full. So nested loops,
 *
 *     for (auto &dir : progress::track(dirs))
 *         for (auto &file : progress::track(dir.files)) hash(file);
 *
 * move the bar smoothly over the whole run, each directory its part. A
 * report a body makes through a block entered outside the loop counts
 * within the item too. Inside a body the thread looks like the start of an
 * operation (threadNeedsExtraEstimate() is true).
 *
 * Work of no known size.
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
 * Header-only, C++17; needs exceptions.
 */
#ifndef OSTD_PROGRESS_TRACK_HPP
#define OSTD_PROGRESS_TRACK_HPP

#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/counted_loop.hpp"
#include "ostd/progress/label.hpp"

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

namespace ostd::progress {

namespace detail {
using std::begin;
using std::end;

template <class R> using IteratorOf = decltype(begin(std::declval<R &>()));
template <class R> using SentinelOf = decltype(end(std::declval<R &>()));

template <class R, class = void> struct HasSize : std::false_type {};
template <class R> struct HasSize<R, std::void_t<decltype(std::size(std::declval<R &>()))>> : std::true_type {};

template <class It>
inline constexpr bool kIsForward =
    std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>;

// A weight that counts: not positive, not finite (or NaN) counts as 0.
inline double usableWeight(double weight) noexcept { return std::isfinite(weight) && weight > 0.0 ? weight : 0.0; }

struct UnitWeight {};
struct NoItemLabel {};

// How a counted loop takes part in the thread's tracked work; shared with
// the tracked stream and read loops.
class CountedWork {
  public:
    /* Enters the loop's block as described in ostd/progress/track.hpp, with
     * `total` as its amount (negative: unknown). Throws the entry's
     * failure. */
    CountedWork(double total, std::string_view label) {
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
            }
        }
        if (total < 0.0 && !skip_) indeterminate_.emplace(*block_, 1.0);
    }
    CountedWork(const CountedWork &) = delete;
    CountedWork &operator=(const CountedWork &) = delete;

    /* True in an estimate pass: the work is skipped. */
    bool skipped() const noexcept { return skip_; }

    /* `amount` done; throws the client's cancel or a stop asked for. */
    void add(double amount) {
        throwIfStopRequested();
        if (indeterminate_) {
            indeterminate_->add(amount);
        } else {
            block_->reportWork(amount);
        }
    }

    TrackerScope &block() noexcept { return *block_; }

  private:
    std::optional<TrackerScope> block_;
    std::optional<IndeterminateWork> indeterminate_;
    bool skip_ = false;
};
} // namespace detail

/* What track() returns: see above. Weight and ItemLabel are the callables
 * given to weighted() and labelled(). */
template <class Range, class Weight = detail::UnitWeight, class ItemLabel = detail::NoItemLabel> class TrackedRange {
    using Plain = std::remove_reference_t<Range>;
    using Iterator = detail::IteratorOf<Plain>;
    using Sentinel = detail::SentinelOf<Plain>;
    static constexpr bool kWeighted = !std::is_same_v<Weight, detail::UnitWeight>;
    static constexpr bool kLabelled = !std::is_same_v<ItemLabel, detail::NoItemLabel>;
    // Whether the loop's amount is known before it runs: then it counts its
    // items itself (detail/counted_loop.hpp); else it is work of no known size.
    static constexpr bool kKnownSize =
        kWeighted ? detail::kIsForward<Iterator>
                  : detail::HasSize<Plain>::value || (detail::kIsForward<Iterator> && std::is_same_v<Iterator, Sentinel>);
    // An estimate pass starts the loop at its end, where the end can be had.
    static constexpr bool kEndIsIterator = std::is_same_v<Iterator, Sentinel>;
    using Work = std::conditional_t<kKnownSize, detail::CountedLoop, detail::CountedWork>;

  public:
    class iterator;

    /* The end: a sentinel that compares with the loop's iterator. */
    class sentinel {
      private:
        friend class iterator;
        friend class TrackedRange;
        explicit sentinel(Sentinel end) : end_(std::move(end)) {}
        Sentinel end_;
    };

    /* The loop's iterator: the range's items, each reported once the loop
     * moves past it. An input iterator: the view is iterated once. */
    class iterator {
      public:
        /* An input iterator. */
        using iterator_category = std::input_iterator_tag;
        /* The range's item. */
        using value_type = typename std::iterator_traits<Iterator>::value_type;
        /* The range's distance between iterators. */
        using difference_type = typename std::iterator_traits<Iterator>::difference_type;
        /* What the range's iterator yields. */
        using reference = decltype(*std::declval<Iterator &>());
        /* None: an item is read through operator*. */
        using pointer = void;

        /* The item here; with labelled(), its label goes on the label path
         * until the loop moves past it. */
        reference operator*() const {
            if constexpr (kLabelled) owner_->enterItemLabel(*it_);
            return *it_;
        }
        /* Reports the item moved past (throws the client's cancel). */
        iterator &operator++() {
            owner_->itemDone(it_, cursor_);
            ++it_;
            if constexpr (kWeighted && kKnownSize) owner_->current_ = it_;
            return *this;
        }
        /* True while the loop goes on: items are left, and the pass is not an
         * estimate pass that skips them. */
        bool operator!=(const sentinel &end) const {
            if constexpr (!kEndIsIterator) {
                if (!live_) return false;
            } // else an estimate pass starts at the end
            if (it_ != end.end_) return true;
            owner_->reachedEnd(); // the loop's exit: only its last comparison
            return false;
        }
        /* True when the loop is over: the opposite of operator!=. */
        bool operator==(const sentinel &end) const { return !(*this != end); }

      private:
        friend class TrackedRange;
        iterator(TrackedRange *owner, Iterator it, bool live) : owner_(owner), it_(std::move(it)), live_(live) {
            if constexpr (kKnownSize) {
                if (live) cursor_ = owner->work_->cursor();
            }
        }
        TrackedRange *owner_;
        Iterator it_;
        bool live_;
        detail::LoopCursor cursor_; // the count, in the loop's own registers
    };

    /* A view of `range`, the loop labelled `label`; track() makes one. */
    TrackedRange(Range &&range, std::string_view label, Weight weight = {}, ItemLabel itemLabel = {})
        : range_(std::forward<Range>(range)), label_(label), weight_(std::move(weight)),
          itemLabel_(std::move(itemLabel)) {}
    TrackedRange(const TrackedRange &) = delete;
    TrackedRange &operator=(const TrackedRange &) = delete;
    TrackedRange &operator=(TrackedRange &&) = delete;

    /* Each item weighs weight(item) units (a double); a weighted range of
     * unknown size is indeterminate work counted in those units. */
    template <class F> TrackedRange<Range, F, ItemLabel> weighted(F weight) && {
        return {std::forward<Range>(range_), label_, std::move(weight), std::move(itemLabel_)};
    }
    /* While an item's body runs, itemLabel(item) is on the label path: a
     * string_view into the item, or a string (kept in the view; so is the
     * label of an item the iterator yields by value). */
    template <class F> TrackedRange<Range, Weight, F> labelled(F itemLabel) && {
        return {std::forward<Range>(range_), label_, std::move(weight_), std::move(itemLabel)};
    }

    /* Enters the loop's block: once. */
    iterator begin() {
        if (work_) throw std::logic_error("ostd::progress::track: a tracked range is iterated once");
        if constexpr (kKnownSize) {
            const double amount = total();
            const double typical = items_ > 0.0 ? amount / items_ : 1.0;
            work_.emplace(amount, typical, !kWeighted || unitFallback_, label_,
                          kWeighted ? &TrackedRange::currentWeight : nullptr, this);
        } else {
            work_.emplace(total(), label_);
        }
        using std::begin;
        using std::end;
        if constexpr (kEndIsIterator) {
            if (work_->skipped()) return iterator{this, end(range_), false};
        }
        auto first = begin(range_);
        if constexpr (kWeighted && kKnownSize) current_ = first;
        return iterator{this, std::move(first), !work_->skipped()};
    }
    /* The end of the range. */
    sentinel end() {
        using std::end;
        return sentinel{end(range_)};
    }

    /* The loop's block, once begin() has entered it. */
    TrackerScope *block() noexcept { return work_ ? &work_->block() : nullptr; }

  private:
    template <class, class, class> friend class TrackedRange;

    // The amount of the whole loop; negative when it cannot be known
    // without running it.
    double total() {
        using std::begin;
        using std::end;
        if constexpr (!kWeighted) {
            if constexpr (detail::HasSize<Plain>::value) {
                items_ = static_cast<double>(std::size(range_));
                return items_;
            } else if constexpr (detail::kIsForward<Iterator> && std::is_same_v<Iterator, Sentinel>) {
                items_ = static_cast<double>(std::distance(begin(range_), end(range_)));
                return items_;
            } else {
                return -1.0;
            }
        } else if constexpr (detail::kIsForward<Iterator>) {
            double sum = 0.0, count = 0.0;
            for (auto it = begin(range_); it != end(range_); ++it) {
                sum += detail::usableWeight(static_cast<double>(std::invoke(weight_, *it)));
                count += 1.0;
            }
            unitFallback_ = !(sum > 0.0);
            items_ = count;
            return unitFallback_ ? count : sum;
        } else {
            return -1.0;
        }
    }

    // The tracker goes back to the enclosing work as the loop ends, not when
    // a view kept in a variable is destroyed: what runs after the loop is no
    // work inside its last item.
    void reachedEnd() noexcept {
        if constexpr (kKnownSize) {
            if (work_) work_->giveBack();
        }
    }

    double weightOf(const Iterator &it) {
        return unitFallback_ ? 1.0 : detail::usableWeight(static_cast<double>(std::invoke(weight_, *it)));
    }

    // The running item's weight, for work its body reports.
    static double currentWeight(void *self) {
        auto *range = static_cast<TrackedRange *>(self);
        if constexpr (kWeighted && kKnownSize) {
            return range->weightOf(*range->current_);
        } else {
            (void)range;
            return 1.0;
        }
    }

    void itemDone(const Iterator &it, detail::LoopCursor &cursor) {
        (void)cursor;
        if constexpr (!kKnownSize && kWeighted) {
            work_->add(weightOf(it));
        } else if constexpr (!kKnownSize) {
            (void)it;
            work_->add(1.0);
        } else if constexpr (kWeighted) {
            work_->add(cursor, weightOf(it));
        } else {
            (void)it;
            work_->add(cursor, 1.0);
        }
        if constexpr (kLabelled) itemLabelScope_.reset();
    }

    template <class Item> void enterItemLabel(Item &&item) {
        if (itemLabelScope_) return;
        // A view is kept only into an item that outlives the body: one the
        // iterator yields by reference. Anything else is copied.
        using Result = decltype(std::invoke(itemLabel_, item));
        if constexpr (std::is_lvalue_reference_v<typename iterator::reference> &&
                      std::is_convertible_v<Result, std::string_view> &&
                      !std::is_same_v<std::decay_t<Result>, std::string>) {
            itemLabelScope_.emplace(std::string_view{std::invoke(itemLabel_, item)});
        } else {
            itemText_ = std::invoke(itemLabel_, item);
            itemLabelScope_.emplace(std::string_view{itemText_});
        }
    }

    Range range_;
    std::string_view label_;
    Weight weight_;
    ItemLabel itemLabel_;
    bool unitFallback_ = false;
    double items_ = 0.0;
    // The weighted loop's running item, for a weight asked from inside it.
    std::optional<Iterator> current_;
    std::optional<Work> work_;
    std::string itemText_;
    std::optional<LabelScope> itemLabelScope_; // left before the block
};

/* A view of `range` whose loop counts itself (see above); `label`, when
 * given, is the loop's label. A temporary std::string label is refused: the
 * label is not copied. */
template <class Range> TrackedRange<Range> track(Range &&range, std::string_view label = {}) {
    return TrackedRange<Range>{std::forward<Range>(range), label};
}
/* A temporary std::string label: refused at compile time. */
template <class Range, class Text, std::enable_if_t<detail::kTemporaryString<Text>, int> = 0>
TrackedRange<Range> track(Range &&range, Text &&label) {
    static_assert(!detail::kTemporaryString<Text>,
                  "a label is a view the loop keeps: a temporary std::string would dangle; keep the string "
                  "in a variable that outlives the loop");
    return track(std::forward<Range>(range), std::string_view{label});
}

namespace detail {
template <class It, class = void> struct IsIterator : std::false_type {};
template <class It>
struct IsIterator<It, std::void_t<typename std::iterator_traits<It>::iterator_category>> : std::true_type {};

template <class It, class End> struct IteratorRange {
    It first;
    End last;
    It begin() const { return first; }
    End end() const { return last; }
};
} // namespace detail

/* The same over [first, last): input iterators (a stream's, say) make work
 * of no known size. */
template <class It, class End, std::enable_if_t<detail::IsIterator<It>::value, int> = 0>
TrackedRange<detail::IteratorRange<It, End>> track(It first, End last, std::string_view label = {}) {
    return TrackedRange<detail::IteratorRange<It, End>>{detail::IteratorRange<It, End>{std::move(first), std::move(last)},
                                                        label};
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_TRACK_HPP */
