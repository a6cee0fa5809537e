// SPDX-License-Identifier: MIT
/*
 * ostd/progress/bar.hpp: a ready progress bar, a callable for
 * ostd::progress::Callback. Header-only, on top of ostd/progress/core.hpp;
 * its line is composed in detail/bar_line.hpp (a pure function of what it
 * shows), the terminal and the drawing thread are in detail/bar_terminal.hpp
 * and detail/bar_thread.hpp.
 *
 *     ostd::progress::TerminalBar bar;                  // draws on stderr
 *     ostd::progress::Callback<ostd::progress::TerminalBar &> callback{bar};
 *     ostd::progress::CallbackScope listening{callback};
 *     copyFiles(); // an operation that reports through ostd::progress::twoPass
 *
 * On a terminal one line is redrawn in place, as wide as the terminal less
 * one column, counted in display columns:
 *
 *      42% [############.......]   12.3 MiB/s  0:05  0:07 left  copying > src/main.c
 *
 * The fields come from a layout (Options::layout); those that do not fit go
 * in a fixed order (see kDropOrder), and at the narrowest the line keeps the
 * percentage (" 42%" at 5 columns). A terminal that narrows gets lines of its
 * new width from the next redraw on, and no wipe wider than it. Work with no estimate (the library
 * sends its cap, 0.9999, for it) shows a spinner and the count done, not a
 * fraction. The rate and the time left come from one smoothed rate, so they
 * agree and neither jumps; the rate's form ("1.0 %/s" or "1.0 s/%", its
 * prefix) changes only once the rate is a tenth past the boundary, so it does
 * not flap there.
 *
 * Reports only store what they carry: a small thread of the bar's own draws
 * the latest of them within one redraw interval, and on a terminal it also
 * redraws while the work is silent, so the elapsed time and the spinner move
 * (the steady tick). The thread starts with the work and is joined at its
 * end; with Options::background false, or a clock of the caller's, there is
 * none and the bar draws when it is notified (or when tick() is called).
 *
 * Every text the bar did not write itself (labels, printLine()) goes
 * through terminal_text::visible(): control characters and escape sequences
 * are shown, never sent as such.
 *
 * Through a pipe or into a file it prints plain lines instead: one at the
 * start, then at most one per tenth of the work and per lineSeconds, and one
 * at the end. The last state stays on its own line: "in 0:12" once the work
 * is complete; after a cancel the library still ends the unwound work with
 * 1.0, and the bar shows "cancelled" at the fraction reached instead (it
 * returned the cancel, or its Callback's Notification says so), or "stopped"
 * when an exception left the work.
 *
 * One bar draws on a terminal at a time: a second bar that starts on the
 * same terminal while the first runs, or a bar notified on a second thread
 * while a notification is still inside it, throws std::logic_error into the
 * work it was to draw. requestCancel() and stopSource() may be used from any
 * thread and from a signal handler; printLine(), clear() and redraw() from
 * any thread. The bar's thread blocks every signal, draws nothing once exit()
 * has begun, and a forked child, which does not have it, draws for itself.
 */
#ifndef OSTD_PROGRESS_BAR_HPP
#define OSTD_PROGRESS_BAR_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/text.hpp"
#include "ostd/progress/detail/bar_format.hpp"
#include "ostd/progress/detail/bar_line.hpp"
#include "ostd/progress/detail/bar_record.hpp"
#include "ostd/progress/detail/bar_terminal.hpp"
#include "ostd/progress/detail/bar_thread.hpp"

namespace ostd::progress {

/* A ready progress bar, a callable for Callback: one line redrawn in place on
 * a terminal, plain lines through a pipe or into a file (see the top of the
 * file). */
class TerminalBar {
  public:
    /* The fields a layout may name, as "{name}": percent, bar, count, rate,
     * elapsed, left, label. */
    using Field = detail::BarField;
    /* The order in which fields go when the terminal is too narrow for all
     * (the bar keeps ten cells): first the count, then the elapsed time, the
     * rate, the time left, the label; the percentage and the bar stay, the
     * bar until not one cell of it fits. */
    static constexpr const auto &kDropOrder = detail::kBarDropOrder;

    /* Which labels the line shows (see Options::labels). */
    enum class Labels { innermost, path, outermost, none };
    /* What is left of the line at the end (see Options::atEnd). */
    enum class AtEnd { leave, clear };

    /* How the bar draws; every field has a default. */
    struct Options {
        /* Where the bar draws. */
        std::FILE *stream = stderr;
        /* null: decided by the stream (a terminal draws in place). */
        std::optional<bool> terminal;
        /* The line's width plus one; 0: the terminal's width, read at every
         * redraw (80 when it is not known). */
        int columns = 0;
        /* Least time between two redraws on a terminal; the bar's thread
         * draws the latest value within this time. */
        double redrawSeconds = 0.1;
        /* Least time between two plain lines (they come at each tenth). */
        double lineSeconds = 1.0;
        /* The amount the whole work stands for, in `unit`. 0 with a unit:
         * the operation's own estimate (the tracker's work estimate and work
         * done are in `unit`). 0 with no unit: the rate in percent per
         * second and no count. */
        double total = 0.0;
        /* The unit of the count and the rate ("B": binary prefixes, as in
         * MiB); shown as terminal_text::visible() makes it. */
        std::string unit;
        /* Returned to cancel, and handed back by the library call that
         * notified: kStatusCancelled (0 - ECANCELED on Linux), the status
         * of any stop request asked without one. */
        Status cancelStatus = kStatusCancelled;
        /* Seconds on a steady clock; empty: std::chrono::steady_clock. */
        std::function<double()> clock;
        /* A thread of the bar's own draws the latest value late and ticks.
         * null: with the steady clock (not with a clock of the caller's). */
        std::optional<bool> background;
        /* On a terminal, redraw every redrawSeconds while the work is silent
         * (elapsed time and spinner move). null: on a terminal, off through
         * a pipe. Needs the background thread. */
        std::optional<bool> steadyTick;
        /* Nothing is drawn until the work has run this long: a shorter job
         * draws nothing at all. */
        double showAfterSeconds = 0.0;
        /* At the end, leave the last state on its own line, or wipe the
         * line (on a terminal; a plain line is always printed). */
        AtEnd atEnd = AtEnd::leave;
        /* The labels shown: the path outermost first (cut in the middle when
         * too long), the innermost or the outermost (cut at the start). */
        Labels labels = Labels::path;
        /* Put between the labels of the path. */
        std::string labelSeparator = " > ";
        /* The line: fields "{percent}", "{bar}" (with its brackets),
         * "{count}", "{rate}", "{elapsed}", "{left}", "{label}" and text
         * between them. Empty: kDefaultLayout. An unknown field throws
         * std::invalid_argument from the constructor. */
        std::string layout;
    };
    /* The line by default. */
    static constexpr const char *kDefaultLayout = "{percent} {bar} {rate}  {left}  {label}";
    /* A line with the count and the time so far as well. */
    static constexpr const char *kDetailedLayout = "{percent} {bar} {count}  {rate}  {elapsed}  {left}  {label}";

    TerminalBar() : TerminalBar(Options{}) {}
    explicit TerminalBar(Options options)
        : options_(std::move(options)), terminal_(options_.terminal.value_or(detail::isTerminal(options_.stream))),
          layout_(detail::BarLayout::parse(options_.layout.empty() ? kDefaultLayout : options_.layout)) {
        // Intervals that are no positive number are the defaults; the unit is
        // text the bar did not write.
        if (!(options_.redrawSeconds > 0.0) || !std::isfinite(options_.redrawSeconds)) options_.redrawSeconds = 0.1;
        if (!(options_.lineSeconds > 0.0) || !std::isfinite(options_.lineSeconds)) options_.lineSeconds = 1.0;
        if (!(options_.showAfterSeconds > 0.0)) options_.showAfterSeconds = 0.0;
        options_.unit = detail::barShown(options_.unit);
        background_ = options_.background.value_or(!options_.clock);
        ticking_ = terminal_ && options_.steadyTick.value_or(background_);
    }
    TerminalBar(const TerminalBar &) = delete;
    TerminalBar &operator=(const TerminalBar &) = delete;
    ~TerminalBar() {
        stopThread();
        detail::terminalClaims().release(this);
    }

    /* The callback: stores what the notification carries (and draws, with
     * no background thread), and answers the stop once it is requested.
     * Through the Notification it knows how the work ended: a cancel of its
     * Callback (the bar's own, or a wrapper's around it) ends as cancelled,
     * an exception leaving the work as stopped, and only a complete run at
     * 100%. */
    Status operator()(const Notification &notification) {
        const float value = notification.value();
        const ostd_progressTracker &tracker = detail::trackerOf(notification.record());
        const OneCallAtATime calling(*this);
        if (notification.ended()) {
            const double now = seconds();
            if (phase_ != Phase::running) begin(now);
            store(value, tracker, Finish::yes);
            end(now, notification.cancelled() || cancelReturned_ ? Ending::cancelled
                     : !notification.completed()                 ? Ending::stopped
                                                                 : Ending::completed);
            return cancelReturned_ ? stopStatus() : 0;
        }
        // A value below 0 comes before any work: nothing to draw yet. (Work
        // with no estimate arrives as the cap, 0.9999, and is drawn as a
        // count and a spinner.)
        if (value < 0.0f) return cancelReturned_ ? stopStatus() : 0;
        if (phase_ != Phase::running) begin(seconds());
        if (cancelReturned_) return stopStatus();
        if (stop_.requested()) {
            cancelReturned_ = true;
            return stopStatus();
        }
        store(value, tracker, Finish::no);
        if (!drawsInBackground()) {
            const double now = seconds();
            if (mayBeDue(now)) {
                const std::lock_guard<std::mutex> lock(drawMutex_);
                if (due(now)) draw(now, Finish::no);
            }
        }
        return 0;
    }

    /* The bar's stop request: a Callback wrapping the bar uses it, so a stop
     * asked for here or there is the same. The next notification returns
     * its status, for the current work and any later one until reset(). */
    StopSource &stopSource() noexcept { return stop_; }
    /* Asks for a stop with cancelStatus: stopSource().requestStop(). */
    void requestCancel() noexcept { stop_.requestStop(options_.cancelStatus); }
    /* True once this bar has returned the stop to the current (or last)
     * work, or that work ended after a cancel of the bar's Callback. */
    bool cancelled() const noexcept { return cancelReturned_ || ending_ == Ending::cancelled; }

    /* The amount behind the rate, once it is known. */
    void setTotal(double total, std::string unit) {
        afterFork();
        const std::lock_guard<std::mutex> lock(drawMutex_);
        options_.total = total;
        options_.unit = detail::barShown(unit);
    }

    /* A line of one's own above the bar, on the bar's stream, shown as
     * terminal_text::visible() makes it (a newline in it too). */
    void printLine(std::string_view text) {
        const std::string shown = detail::barShown(text);
        afterFork();
        const std::lock_guard<std::mutex> lock(drawMutex_);
        wipe();
        std::fprintf(options_.stream, "%s\n", shown.c_str());
        put();
    }
    /* Wipes the bar from a terminal until redraw(), for output to another
     * stream that shares the terminal; does nothing through a pipe. */
    void clear() {
        afterFork();
        const std::lock_guard<std::mutex> lock(drawMutex_);
        held_ = true;
        wipe();
    }
    /* Draws the bar again after clear(). */
    void redraw() {
        afterFork();
        const std::lock_guard<std::mutex> lock(drawMutex_);
        held_ = false;
        put();
    }
    /* What the background thread does: draws the latest value once the
     * interval since the last draw has passed, and on a terminal with the
     * steady tick redraws at each interval anyway. For a program (or a test)
     * that runs no thread. Returns the seconds until a call may draw again. */
    double tick() {
        const double interval = terminal_ ? options_.redrawSeconds : options_.lineSeconds;
        const double longest = std::max(0.001, options_.redrawSeconds);
        if (phase_.load() != Phase::running) return longest;
        afterFork();
        const double now = seconds();
        const std::lock_guard<std::mutex> lock(drawMutex_);
        if (phase_.load() != Phase::running) return longest;
        const bool steady = ticking_ && shown(now) && (!lastDraw_ || now - *lastDraw_ >= interval);
        if (due(now) || steady) draw(now, Finish::no);
        if (lastDraw_) return std::clamp(*lastDraw_ + interval - now, 0.001, longest);
        return std::clamp(start_ + options_.showAfterSeconds - now, 0.001, longest);
    }

    /* Seconds since the current (or last) work started. */
    double elapsedSeconds() const {
        if (phase_ == Phase::idle) return 0.0;
        return (phase_ == Phase::ended ? endedAt_ : seconds()) - start_;
    }

  private:
    enum class Phase { idle, running, ended };
    using Ending = detail::BarEnd; // completed, cancelled or stopped once the work has ended
    enum class Finish { no, yes };

    double seconds() const {
        if (options_.clock) return options_.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    Status stopStatus() const noexcept {
        const Status status = stop_.status();
        return status != 0 ? status : options_.cancelStatus;
    }

    // One notification at a time: a second that comes while one runs is
    // another thread's work, which would overwrite this one's line. A load
    // and a store, no read-modify-write: a misuse detector, not a lock.
    class OneCallAtATime {
      public:
        explicit OneCallAtATime(TerminalBar &bar) : bar_(bar) {
            if (bar_.inCall_.load(std::memory_order_relaxed))
                throw std::logic_error("ostd::progress::TerminalBar: notified on two threads at once; one bar draws "
                                       "the work of one thread at a time (give each thread's work its own client)");
            bar_.inCall_.store(true, std::memory_order_relaxed);
        }
        ~OneCallAtATime() { bar_.inCall_.store(false, std::memory_order_release); }
        OneCallAtATime(const OneCallAtATime &) = delete;
        OneCallAtATime &operator=(const OneCallAtATime &) = delete;

      private:
        TerminalBar &bar_;
    };

    // What a report carries, for the drawing thread. The end keeps whether
    // the work had an estimate: its 1.0 says nothing of that.
    void store(float value, const ostd_progressTracker &tracker, Finish finish) {
        if (finish == Finish::no) value_.store(value, std::memory_order_relaxed); // 1.0 only once complete
        done_.store(tracker.workDone, std::memory_order_relaxed);
        estimated_.store(tracker.workEstimate, std::memory_order_relaxed);
        if (finish == Finish::no)
            noEstimate_.store(value > 0.0f && !(tracker.workEstimate > 0.0), std::memory_order_relaxed);
        copyLabels();
        reports_.store(reports_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // The notifying thread's labels, copied when they changed since the last
    // copy: a report under the same labels only compares a counter.
    void copyLabels() noexcept {
        const detail::LabelList &labels = detail::threadLabels();
        if (labels.changes == labelChanges_ && &labels == labelList_) return;
        labelChanges_ = labels.changes;
        labelList_ = &labels;
        const std::lock_guard<std::mutex> lock(labelMutex_);
        labelCopy_.copy(labelPath());
    }
    bool drawsInBackground() noexcept {
        afterFork();
        return thread_.running();
    }

    // A fork leaves the bar's thread behind, and with it any lock it held at
    // the fork: the bar takes fresh ones.
    void afterFork() noexcept {
        if (!thread_.leftBehindByFork()) return;
        new (&drawMutex_) std::mutex;
        new (&labelMutex_) std::mutex;
    }

    void begin(double now) {
        if (terminal_ && !detail::terminalClaims().claim(detail::TerminalClaims::identity(options_.stream),
                                                              this))
            throw std::logic_error("ostd::progress::TerminalBar: another bar is drawing on this terminal; one bar "
                                   "draws at a time (give the work one client, or each bar its own stream)");
        stopThread();
        {
            const std::lock_guard<std::mutex> lock(drawMutex_);
            start_ = now;
            cancelReturned_ = false;
            ending_ = Ending::completed;
            value_.store(0.0f);
            done_.store(0.0);
            estimated_.store(0.0);
            reports_.store(0);
            noEstimate_.store(false);
            lastDrawAt_.store(-1.0);
            lastTenthDrawn_.store(-1);
            drawnReports_ = 0;
            labelChanges_ = ~std::uint64_t{0};
            labelList_ = nullptr;
            copyLabels();
            lineState_ = detail::BarLineState{};
            lastTenth_ = -1;
            lastDraw_.reset();
            drawn_.clear();
            drawnColumns_ = 0;
            held_ = false; // a clear() with no redraw() holds the last work only
            estimate_.restart();
            phase_ = Phase::running;
            if (shown(now)) draw(now, Finish::no);
        }
        if (background_) startThread();
    }

    void end(double now, Ending ending) {
        stopThread();
        const std::lock_guard<std::mutex> lock(drawMutex_);
        ending_ = ending;
        phase_ = Phase::ended;
        endedAt_ = now;
        if (ending_ == Ending::completed) value_.store(1.0f);
        if (terminal_ && options_.atEnd == AtEnd::clear) {
            wipe();
        } else if (shown(now)) {
            draw(now, Finish::yes);
        }
        drawn_.clear();
        drawnColumns_ = 0;
        detail::terminalClaims().release(this);
    }

    bool shown(double now) const { return now - start_ >= options_.showAfterSeconds; }

    // Without the lock: whether due() may hold, so that most reports take none.
    bool mayBeDue(double now) const {
        if (!shown(now)) return false;
        const double last = lastDrawAt_.load(std::memory_order_relaxed);
        if (last >= 0.0 && now - last < (terminal_ ? options_.redrawSeconds : options_.lineSeconds)) return false;
        return terminal_ || last < 0.0 || indeterminate() || tenth() > lastTenthDrawn_.load(std::memory_order_relaxed);
    }

    // A new value to draw, and the interval since the last draw passed.
    bool due(double now) const {
        if (!shown(now)) return false;
        if (reports_.load(std::memory_order_acquire) == drawnReports_ && lastDraw_) return false;
        if (lastDraw_ && now - *lastDraw_ < (terminal_ ? options_.redrawSeconds : options_.lineSeconds)) return false;
        return terminal_ || indeterminate() || !lastDraw_ || tenth() > lastTenth_;
    }

    bool indeterminate() const noexcept { return noEstimate_.load(std::memory_order_relaxed); }

    int hundredths() const { return detail::BarLine::hundredths(value_.load(std::memory_order_relaxed)); }
    int tenth() const { return hundredths() / 10; }

    // ---- The bar's thread ---------------------------------------------------

    void startThread() {
        thread_.start(std::max(0.001, options_.redrawSeconds), [this] { return tick(); });
    }
    void stopThread() noexcept {
        afterFork();
        thread_.stop();
    }

    // ---- Drawing: under drawMutex_ ------------------------------------------

    /* The width of a line now: the terminal may have narrowed since the
     * last line, which must then not be wiped or padded past it. */
    int lineWidth() const noexcept {
        const int columns = options_.columns > 0 ? options_.columns : detail::terminalColumns(options_.stream);
        return std::max(1, (columns > 0 ? columns : 80) - 1);
    }

    /* How much of a line drawn `drawn` columns wide can be blanked now:
     * all of it, or what is left of it on a terminal narrowed since, which
     * keeps the start of the line up to its last column. Terminals here
     * wrap only at the next character after the last column, so that
     * column may be blanked too; a Windows console may wrap at once. */
    int blankable(int drawn) const noexcept {
#ifdef _WIN32
        return std::min(drawn, lineWidth());
#else
        return std::min(drawn, lineWidth() + 1);
#endif
    }

    void wipe() {
        if (!terminal_ || drawn_.empty()) return;
        std::fprintf(options_.stream, "\r%*s\r", blankable(drawnColumns_), "");
        std::fflush(options_.stream);
    }
    void put() {
        if (!terminal_ || drawn_.empty() || held_) return;
        const int width = lineWidth();
        if (drawnColumns_ > width) { // narrowed since: the next redraw composes for the new width
            drawn_ = terminal_text::fitted(drawn_, width, terminal_text::Cut::end);
            drawnColumns_ = terminal_text::columns(drawn_);
        }
        std::fprintf(options_.stream, "\r%s", drawn_.c_str());
        std::fflush(options_.stream);
    }

    void draw(double now, Finish finish) {
        lastDraw_ = now;
        lastTenth_ = tenth();
        lastDrawAt_.store(now, std::memory_order_relaxed);
        lastTenthDrawn_.store(lastTenth_, std::memory_order_relaxed);
        drawnReports_ = reports_.load(std::memory_order_acquire);
        const double elapsed = now - start_;
        const bool noEstimate = indeterminate();
        estimate_.sample(noEstimate ? done_.load(std::memory_order_relaxed) : value_.load(std::memory_order_relaxed),
                         elapsed);
        {
            const std::lock_guard<std::mutex> lock(labelMutex_);
            label_ = labelText();
        }
        const detail::BarSnapshot shot = snapshot(elapsed, finish, noEstimate);
        if (terminal_) {
            const int before = drawnColumns_;
            drawn_ = detail::composeTerminalLine(shot, layout_, lineState_);
            drawnColumns_ = terminal_text::columns(drawn_);
            if (held_ && finish == Finish::no) return;
            // A shorter line than the last leaves none of the last behind,
            // and nothing past the terminal's width now.
            const int rest = std::max(0, blankable(before) - drawnColumns_);
            std::fprintf(options_.stream, "\r%s%*s%s", drawn_.c_str(), rest, "", finish == Finish::yes ? "\n" : "");
        } else {
            std::fprintf(options_.stream, "%s\n", detail::composePlainLine(shot, layout_, lineState_).c_str());
        }
        std::fflush(options_.stream);
    }

    // What the line shows now, read from the reports' state.
    detail::BarSnapshot snapshot(double elapsed, Finish finish, bool noEstimate) const {
        detail::BarSnapshot shot;
        shot.value = value_.load(std::memory_order_relaxed);
        shot.noEstimate = noEstimate;
        shot.done = done_.load(std::memory_order_relaxed);
        shot.estimated = estimated_.load(std::memory_order_relaxed);
        shot.total = options_.total;
        shot.unit = options_.unit;
        shot.elapsed = elapsed;
        shot.rate = estimate_.rate();
        shot.left = estimate_.seconds();
        shot.end = finish == Finish::yes ? ending_ : detail::BarEnd::running;
        shot.label = label_;
        shot.labelCut = options_.labels == Labels::path ? terminal_text::Cut::middle : terminal_text::Cut::start;
        shot.columns = terminal_ ? lineWidth() + 1 : 0;
        return shot;
    }

    std::string labelText() const {
        switch (options_.labels) {
        case Labels::path:
            return detail::barShown(labelCopy_.joined(options_.labelSeparator));
        case Labels::innermost:
            return detail::barShown(labelCopy_.innermost());
        case Labels::outermost:
            return detail::barShown(labelCopy_.outermost());
        case Labels::none:
        default:
            return std::string();
        }
    }

    Options options_;
    bool terminal_;
    detail::BarLayout layout_;
    bool background_ = false;
    bool ticking_ = false;
    StopSource stop_;

    // The work's state: set by the notifying thread.
    std::atomic<Phase> phase_{Phase::idle};
    std::atomic<bool> inCall_{false};
    bool cancelReturned_ = false;
    Ending ending_ = Ending::completed;
    double start_ = 0.0;
    double endedAt_ = 0.0;
    std::uint64_t labelChanges_ = 0;
    const detail::LabelList *labelList_ = nullptr;

    // What the reports carry, read by whichever thread draws.
    std::atomic<float> value_{0.0f};
    std::atomic<double> done_{0.0};      // the tracker's work done
    std::atomic<double> estimated_{0.0}; // the tracker's work estimate
    std::atomic<std::uint64_t> reports_{0};
    std::atomic<bool> noEstimate_{false};
    std::atomic<double> lastDrawAt_{-1.0}; // mirrors of the drawing state, for mayBeDue()
    std::atomic<int> lastTenthDrawn_{-1};
    std::mutex labelMutex_; // held for a copy only, never while drawing
    detail::LabelCopy labelCopy_;

    // Drawing: under drawMutex_.
    std::mutex drawMutex_;
    std::uint64_t drawnReports_ = 0;
    std::optional<double> lastDraw_;
    int lastTenth_ = -1;
    std::string drawn_; // the line on the terminal now; empty when none is
    int drawnColumns_ = 0;
    bool held_ = false; // between clear() and redraw()
    std::string label_;
    detail::RemainingTime estimate_;
    detail::BarLineState lineState_; // what the line keeps from one redraw to the next

    detail::DrawingThread thread_;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_BAR_HPP */

