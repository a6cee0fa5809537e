// SPDX-License-Identifier: MIT
/*
 * ostd/progress/bar.hpp: a ready progress bar, a callable for
 * ostd::progress::Callback. Header-only, on top of ostd/progress/core.hpp.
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
 * in a fixed order (see kDropOrder). Work with no estimate (the library
 * sends its cap, 0.9999, for it) shows a spinner and the count done, not a
 * fraction. The rate and the time left come from one smoothed rate, so they
 * agree and neither jumps.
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
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/text.hpp"

#ifdef _WIN32
#    include <io.h>
#    ifndef NOMINMAX
#        define NOMINMAX
#        define OSTD_PROGRESS_BAR_UNDEF_NOMINMAX
#    endif
#    ifndef WIN32_LEAN_AND_MEAN
#        define WIN32_LEAN_AND_MEAN
#        define OSTD_PROGRESS_BAR_UNDEF_LEAN
#    endif
#    include <windows.h>
#    ifdef OSTD_PROGRESS_BAR_UNDEF_NOMINMAX
#        undef NOMINMAX
#        undef OSTD_PROGRESS_BAR_UNDEF_NOMINMAX
#    endif
#    ifdef OSTD_PROGRESS_BAR_UNDEF_LEAN
#        undef WIN32_LEAN_AND_MEAN
#        undef OSTD_PROGRESS_BAR_UNDEF_LEAN
#    endif
#else
#    include <pthread.h>
#    include <signal.h>
#    include <sys/ioctl.h>
#    include <sys/stat.h>
#    include <unistd.h>
#endif

namespace ostd::progress {

namespace detail {

inline bool isTerminal(std::FILE *stream) noexcept {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

/* The terminal's width in columns, or 0 when it is not known. */
inline int terminalColumns(std::FILE *stream) noexcept {
#ifndef _WIN32
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#else
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle != -1 && GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(handle), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
#endif
    if (const char *columns = std::getenv("COLUMNS")) return std::max(0, std::atoi(columns));
    return 0;
}

/* m:ss below an hour, h:mm:ss below 100 hours, then "4d 03:20" (days,
 * hours, minutes): never cut. */
inline std::string formatDuration(double seconds) {
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 9.0e15) : 0.0;
    const long long whole = std::llround(bounded);
    char text[48];
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    } else if (whole < 100LL * 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lldd %02lld:%02lld", whole / 86400, whole / 3600 % 24, whole / 60 % 60);
    }
    return text;
}

/* An amount with its unit: "12.3 MiB" for "B" (binary prefixes), "12.3
 * k<unit>" for another unit, "12.3 %" for "%" (no prefix); the prefix is
 * `prefix`, or the one the amount needs when it is negative. Returns the
 * prefix used through `used`. */
inline std::string scaled(double amount, const std::string &unit, int prefix, int *used, const char *format) {
    const bool bytes = unit == "B";
    const double base = bytes ? 1024.0 : 1000.0;
    const char *const prefixes[] = {"", bytes ? "Ki" : "k", bytes ? "Mi" : "M", bytes ? "Gi" : "G",
                                    bytes ? "Ti" : "T", bytes ? "Pi" : "P", bytes ? "Ei" : "E"};
    const int last = unit == "%" ? 0 : static_cast<int>(std::size(prefixes)) - 1;
    if (prefix < 0) {
        prefix = 0;
        for (double rest = amount; rest >= 999.95 && prefix < last; rest /= base)
            ++prefix;
    }
    prefix = std::min(prefix, last);
    if (used != nullptr) *used = prefix;
    char text[64];
    std::snprintf(text, sizeof text, format, amount / std::pow(base, prefix));
    std::string out = text;
    out += ' ';
    out += prefixes[prefix];
    out += unit;
    return out;
}

/* "12.3 MiB/s" for the unit "B", "12.3 k<unit>/s" for another, "1.5 %/s"
 * for "%". A rate below one unit a second is shown as the time one unit
 * takes ("2.5 s/%", "4.0 min/B"), so slow work never reads 0.0. */
inline std::string formatRate(double perSecond, const std::string &unit) {
    const std::string shown = unit.empty() ? std::string() : unit;
    if (!(perSecond > 0.0) || !std::isfinite(perSecond)) return "0.0 " + shown + "/s";
    if (perSecond >= 1.0 || perSecond * 1e6 < 1.0) {
        if (perSecond < 1.0) return "0.0 " + shown + "/s"; // under a unit in 11 days: nothing to tell
        return scaled(perSecond, unit, -1, nullptr, "%.1f") + "/s";
    }
    const double secondsPerUnit = 1.0 / perSecond;
    char text[48];
    if (secondsPerUnit < 60.0) {
        std::snprintf(text, sizeof text, "%.1f s/%s", secondsPerUnit, shown.c_str());
    } else if (secondsPerUnit < 3600.0) {
        std::snprintf(text, sizeof text, "%.1f min/%s", secondsPerUnit / 60.0, shown.c_str());
    } else {
        std::snprintf(text, sizeof text, "%.1f h/%s", secondsPerUnit / 3600.0, shown.c_str());
    }
    return text;
}

/* "12.3 MiB" for the unit "B", "12.3 k<unit>" for another, a whole count
 * with no unit. */
inline std::string formatAmount(double amount, const std::string &unit) {
    if (unit.empty()) {
        char text[48];
        std::snprintf(text, sizeof text, "%.0f", std::max(0.0, amount));
        return text;
    }
    return scaled(std::max(0.0, amount), unit, -1, nullptr, "%.1f");
}

/* "12.3/45.6 MiB": the done amount in the total's prefix; "123/456" with no
 * unit. */
inline std::string formatCount(double done, double total, const std::string &unit) {
    done = std::clamp(done, 0.0, std::max(0.0, total));
    if (unit.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f/%.0f", done, total);
        return text;
    }
    int prefix = 0;
    const std::string whole = scaled(total, unit, -1, &prefix, "%.1f");
    const std::string part = scaled(done, unit, prefix, nullptr, "%.1f");
    return part.substr(0, part.find(' ')) + "/" + whole;
}

/* The rate of the work and the time left, from one smoothed rate, so that
 * they agree and do not jump when the rate changes. For the first few
 * seconds the rate is the average since the start (a single early sample
 * says little); then each sample moves it toward the rate since the one
 * before, by a weight that grows with the time between them (an exponential
 * average with a time constant of some seconds). A rate that drops to a
 * quarter moves the time left up over some seconds, not at once, and after
 * that it counts down with the work. Samples are fractions of the work, or
 * counts for work with no estimate (where there is no time left). */
class RemainingTime {
  public:
    static constexpr double kSettleSeconds = 3.0;
    static constexpr double kTimeConstant = 3.0;

    void restart() noexcept { *this = RemainingTime{}; }
    void sample(double done, double elapsed) noexcept {
        if (elapsed > lastElapsed_) {
            const double interval = elapsed - lastElapsed_;
            if (elapsed < kSettleSeconds || !(rate_ > 0.0)) {
                rate_ = done / elapsed;
            } else {
                const double recent = std::max(0.0, (done - lastDone_) / interval);
                rate_ += (1.0 - std::exp(-interval / kTimeConstant)) * (recent - rate_);
            }
            lastElapsed_ = elapsed;
            lastDone_ = done;
        }
        done_ = done;
    }
    void sample(float value, double elapsed) noexcept { sample(static_cast<double>(value), elapsed); }
    /* Work (fractions or counts) per second. */
    double rate() const noexcept { return rate_ > 0.0 ? rate_ : 0.0; }
    /* The time left of work measured in fractions. */
    std::optional<double> seconds() const noexcept {
        if (done_ <= 0.0 || !(rate_ > 0.0)) return std::nullopt;
        return std::max(0.0, 1.0 - done_) / rate_;
    }

  private:
    double done_ = 0.0;
    double rate_ = 0.0; // per second
    double lastDone_ = 0.0;
    double lastElapsed_ = 0.0;
};

/* The thread tracker whose progress record the library hands its callback. */
inline const ostd_progressTracker &trackerOf(const ostd_progress &record) noexcept {
    return *reinterpret_cast<const ostd_progressTracker *>(reinterpret_cast<const char *>(&record) -
                                                           offsetof(ostd_progressTracker, progress));
}

/* A copy of a thread's label path, made in the notification (the scopes are
 * the notifying thread's) into storage of fixed size, so that the bar's own
 * thread can draw it later. A label longer than kLabelBytes keeps its start
 * and end; a path deeper than kLabels its outermost and innermost labels. */
class LabelCopy {
  public:
    static constexpr std::size_t kLabels = 12;
    static constexpr std::size_t kLabelBytes = 240;

    void copy(const LabelPath &path) noexcept {
        count_ = 0;
        cutDepth_ = false;
        const std::size_t depth = path.size();
        std::size_t index = 0;
        for (std::string_view text : path) {
            const bool kept = depth <= kLabels || index < 2 || index >= depth - (kLabels - 2);
            ++index;
            if (!kept) {
                cutDepth_ = true;
                continue;
            }
            Label &label = labels_[count_++];
            if (text.size() <= kLabelBytes) {
                std::memcpy(label.bytes, text.data(), text.size());
                label.size = text.size();
            } else {
                // Halves cut on UTF-8 boundaries, "..." between.
                std::size_t head = kLabelBytes / 2 - 2;
                while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80)
                    --head;
                std::size_t tail = text.size() - (kLabelBytes / 2 - 2);
                while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80)
                    ++tail;
                std::memcpy(label.bytes, text.data(), head);
                std::memcpy(label.bytes + head, "...", 3);
                std::memcpy(label.bytes + head + 3, text.data() + tail, text.size() - tail);
                label.size = head + 3 + (text.size() - tail);
            }
        }
    }
    bool empty() const noexcept { return count_ == 0; }
    std::string_view innermost() const noexcept { return count_ == 0 ? std::string_view{} : at(count_ - 1); }
    std::string_view outermost() const noexcept { return count_ == 0 ? std::string_view{} : at(0); }
    std::string joined(std::string_view separator) const {
        std::string out;
        for (std::size_t i = 0; i < count_; ++i) {
            if (i > 0) out.append(separator);
            if (i == 2 && cutDepth_) {
                out.append("...");
                out.append(separator);
            }
            out.append(at(i));
        }
        return out;
    }

  private:
    struct Label {
        char bytes[kLabelBytes + 8];
        std::size_t size;
    };
    std::string_view at(std::size_t i) const noexcept { return {labels_[i].bytes, labels_[i].size}; }

    std::array<Label, kLabels> labels_{};
    std::size_t count_ = 0;
    bool cutDepth_ = false;
};

/* What the process does that a drawing thread must heed: a fork (the child
 * has no such thread) and the exit (the thread draws no more). */
struct ProcessEvents {
    std::atomic<unsigned> forks{0};
    std::atomic<bool> exiting{false};
};
inline ProcessEvents &processEvents() noexcept {
    static ProcessEvents events;
    return events;
}
inline void watchProcessEvents() noexcept {
    static const bool watching = [] {
#ifndef _WIN32
        pthread_atfork(nullptr, nullptr, [] { processEvents().forks.fetch_add(1, std::memory_order_relaxed); });
#endif
        std::atexit([] { processEvents().exiting.store(true, std::memory_order_relaxed); });
        return true;
    }();
    (void)watching;
}

/* Which bar draws on which terminal now: a second one is refused. Fixed
 * storage, never destroyed: a bar that is itself a static may be destroyed
 * at exit after any other static. */
struct TerminalClaims {
    struct Claim {
        std::uint64_t terminal;
        const void *bar;
    };
    static constexpr std::size_t kClaims = 32;
    std::mutex mutex;
    std::array<Claim, kClaims> claims{};

    static std::uint64_t identity(std::FILE *stream) noexcept {
#ifndef _WIN32
        struct stat status {};
        if (fstat(fileno(stream), &status) == 0)
            return (static_cast<std::uint64_t>(status.st_dev) << 32) ^ static_cast<std::uint64_t>(status.st_ino) ^
                   (static_cast<std::uint64_t>(status.st_rdev) << 16);
#endif
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(stream));
    }
    /* False when another bar holds `terminal`. More bars than kClaims at
     * once go unchecked rather than refused. */
    bool claim(std::uint64_t terminal, const void *bar) {
        const std::lock_guard<std::mutex> lock(mutex);
        Claim *free = nullptr;
        for (Claim &claim : claims) {
            if (claim.bar != nullptr && claim.terminal == terminal && claim.bar != bar) return false;
            if (claim.bar == bar) return true;
            if (claim.bar == nullptr && free == nullptr) free = &claim;
        }
        if (free != nullptr) *free = {terminal, bar};
        return true;
    }
    void release(const void *bar) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        for (Claim &claim : claims)
            if (claim.bar == bar) claim = {};
    }
};
inline TerminalClaims &terminalClaims() {
    alignas(TerminalClaims) static unsigned char storage[sizeof(TerminalClaims)];
    static TerminalClaims *const claims = new (storage) TerminalClaims;
    return *claims;
}

} // namespace detail

/* A ready progress bar, a callable for Callback: one line redrawn in place on
 * a terminal, plain lines through a pipe or into a file (see the top of the
 * file). */
class TerminalBar {
  public:
    /* The fields a layout may name, as "{name}". */
    enum class Field { percent, bar, count, rate, elapsed, left, label };
    /* The order in which fields go when the terminal is too narrow for all
     * (the bar keeps ten cells): first the count, then the elapsed time, the
     * rate, the time left, the label; the percentage and the bar stay. */
    static constexpr Field kDropOrder[] = {Field::count, Field::elapsed, Field::rate, Field::left, Field::label};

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
          layout_(parseLayout(options_.layout.empty() ? kDefaultLayout : options_.layout)) {
        // Intervals that are no positive number are the defaults; the unit is
        // text the bar did not write.
        if (!(options_.redrawSeconds > 0.0) || !std::isfinite(options_.redrawSeconds)) options_.redrawSeconds = 0.1;
        if (!(options_.lineSeconds > 0.0) || !std::isfinite(options_.lineSeconds)) options_.lineSeconds = 1.0;
        if (!(options_.showAfterSeconds > 0.0)) options_.showAfterSeconds = 0.0;
        options_.unit = terminal_text::visible(options_.unit);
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
        options_.unit = terminal_text::visible(unit);
    }

    /* A line of one's own above the bar, on the bar's stream, shown as
     * terminal_text::visible() makes it (a newline in it too). */
    void printLine(std::string_view text) {
        const std::string shown = terminal_text::visible(text);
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
    enum class Ending { completed, cancelled, stopped };
    enum class Finish { no, yes };

    struct Piece {
        std::string text; // literal text, when not a field
        std::optional<Field> field;
    };

    static std::vector<Piece> parseLayout(std::string_view layout) {
        static constexpr std::pair<const char *, Field> kNames[] = {
            {"percent", Field::percent}, {"bar", Field::bar},   {"count", Field::count}, {"rate", Field::rate},
            {"elapsed", Field::elapsed}, {"left", Field::left}, {"label", Field::label}};
        std::vector<Piece> pieces;
        bool hasBar = false;
        for (std::size_t at = 0; at < layout.size();) {
            const std::size_t open = layout.find('{', at);
            if (open != at) {
                const std::string literal = terminal_text::visible(layout.substr(at, open - at));
                pieces.push_back({literal, std::nullopt});
                if (open == std::string_view::npos) break;
            }
            const std::size_t close = layout.find('}', open);
            if (close == std::string_view::npos) throw std::invalid_argument("TerminalBar layout: a '{' with no '}'");
            const std::string_view name = layout.substr(open + 1, close - open - 1);
            const auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                            [&](const auto &entry) { return name == entry.first; });
            if (known == std::end(kNames))
                throw std::invalid_argument("TerminalBar layout: no field named \"" + std::string(name) + "\"");
            hasBar = hasBar || known->second == Field::bar;
            pieces.push_back({std::string(), known->second});
            at = close + 1;
        }
        if (!hasBar) pieces.push_back({std::string(), Field::bar}); // the bar takes the rest of the line
        return pieces;
    }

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
        return thread_.joinable();
    }

    // In a forked child the bar's thread is the parent's, and it may have
    // held a lock at the fork, which the child's copy keeps held: the first
    // call after the fork (in the child, the forking thread is the only one
    // until it starts others) lets the thread go and takes fresh locks.
    void afterFork() noexcept {
        unsigned seen = threadForks_.load(std::memory_order_relaxed);
        const unsigned now = detail::processEvents().forks.load(std::memory_order_relaxed);
        if (seen == now || !threadForks_.compare_exchange_strong(seen, now)) return;
        if (!thread_.joinable()) return;
        thread_.detach();
        new (&drawMutex_) std::mutex;
        new (&labelMutex_) std::mutex;
        new (&threadMutex_) std::mutex;
        new (&wake_) std::condition_variable;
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
            spinner_ = 0;
            labelled_ = false;
            widths_.fill(0);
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

    // A hair added before flooring, so that the float nearest 0.42 shows as
    // 42%; it cannot lift 0.9999, the most a value below the end can be.
    int hundredths() const {
        return static_cast<int>(std::floor(static_cast<double>(value_.load(std::memory_order_relaxed)) * 100.0 + 1e-3));
    }
    int tenth() const { return hundredths() / 10; }

    // ---- The bar's thread ---------------------------------------------------

    void startThread() {
        detail::watchProcessEvents();
        {
            const std::lock_guard<std::mutex> lock(threadMutex_);
            stopping_ = false;
        }
        threadForks_.store(detail::processEvents().forks.load(std::memory_order_relaxed));
#ifndef _WIN32
        // The program's signals go to its own threads, not to this one.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
#endif
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread to be had: the bar draws when notified.
        }
#ifndef _WIN32
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    }

    void stopThread() noexcept {
        afterFork();
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(threadMutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void run() {
        double wait = std::max(0.001, options_.redrawSeconds);
        std::unique_lock<std::mutex> lock(threadMutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::duration<double>(wait));
            if (stopping_ || detail::processEvents().exiting.load(std::memory_order_relaxed)) break;
            lock.unlock();
            wait = tick();
            lock.lock();
        }
    }

    // ---- Drawing: under drawMutex_ ------------------------------------------

    void wipe() {
        if (!terminal_ || drawn_.empty()) return;
        std::fprintf(options_.stream, "\r%*s\r", drawnColumns_, "");
        std::fflush(options_.stream);
    }
    void put() {
        if (!terminal_ || drawn_.empty() || held_) return;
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
        const double value = value_.load(std::memory_order_relaxed);
        const bool noEstimate = indeterminate();
        estimate_.sample(noEstimate ? done_.load(std::memory_order_relaxed) : value, elapsed);
        {
            const std::lock_guard<std::mutex> lock(labelMutex_);
            label_ = labelText();
        }
        if (terminal_) {
            const int before = drawnColumns_;
            drawn_ = terminalLine(elapsed, finish, noEstimate);
            drawnColumns_ = terminal_text::columns(drawn_);
            if (held_ && finish == Finish::no) return;
            // A shorter line than the last (a narrower terminal) leaves none
            // of the last behind.
            const int rest = std::max(0, before - drawnColumns_);
            std::fprintf(options_.stream, "\r%s%*s%s", drawn_.c_str(), rest, "", finish == Finish::yes ? "\n" : "");
        } else {
            std::fprintf(options_.stream, "%s\n", plainLine(elapsed, finish, noEstimate).c_str());
        }
        std::fflush(options_.stream);
    }

    std::string labelText() const {
        switch (options_.labels) {
        case Labels::path:
            return terminal_text::visible(labelCopy_.joined(options_.labelSeparator));
        case Labels::innermost:
            return terminal_text::visible(labelCopy_.innermost());
        case Labels::outermost:
            return terminal_text::visible(labelCopy_.outermost());
        case Labels::none:
        default:
            return std::string();
        }
    }

    /* The total amount and the amount done in the unit, when known. */
    std::optional<std::pair<double, double>> amounts() const {
        const double value = std::clamp(static_cast<double>(value_.load(std::memory_order_relaxed)), 0.0, 1.0);
        if (options_.total > 0.0) return std::pair{value * options_.total, options_.total};
        const double estimated = estimated_.load(std::memory_order_relaxed);
        if (!options_.unit.empty() && estimated > 0.0)
            return std::pair{std::min(done_.load(std::memory_order_relaxed), estimated), estimated};
        return std::nullopt;
    }

    std::string percent(bool noEstimate, Finish finish) {
        if (noEstimate) {
            static constexpr char kFrames[] = {'|', '/', '-', '\\'};
            const char frame = finish == Finish::yes ? '*' : kFrames[spinner_++ % 4];
            return std::string("  ") + frame + " ";
        }
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", hundredths()); // floored: 100% only once complete
        return text;
    }

    std::string rate(double elapsed, bool noEstimate, Finish finish) const {
        // At the end, the average over the whole work; before, the smoothed rate.
        const double value = value_.load(std::memory_order_relaxed);
        if (noEstimate) {
            const double perSecond = finish == Finish::yes && elapsed > 0.0
                                         ? done_.load(std::memory_order_relaxed) / elapsed
                                         : estimate_.rate();
            return detail::formatRate(perSecond, options_.unit);
        }
        const double fractionPerSecond = finish == Finish::yes && elapsed > 0.0 ? value / elapsed : estimate_.rate();
        if (const auto known = amounts()) return detail::formatRate(fractionPerSecond * known->second, options_.unit);
        return detail::formatRate(fractionPerSecond * 100.0, "%");
    }

    std::string leftText(double elapsed, Finish finish, bool noEstimate) const {
        if (finish == Finish::yes && ending_ == Ending::cancelled) return "cancelled";
        if (finish == Finish::yes && ending_ == Ending::stopped) return "stopped";
        if (finish == Finish::yes) return "in " + detail::formatDuration(elapsed);
        if (noEstimate) return has(Field::elapsed) ? std::string() : detail::formatDuration(elapsed);
        const std::optional<double> left = estimate_.seconds();
        return left ? detail::formatDuration(*left) + " left" : std::string();
    }

    std::string countText(bool noEstimate) const {
        if (noEstimate) return std::string(); // the bar's place shows it
        const auto known = amounts();
        return known ? detail::formatCount(known->first, known->second, options_.unit) : std::string();
    }

    /* The layout with every field at a width that only grows during the
     * work, so the line holds still; the bar takes the rest. Fields that
     * leave the bar fewer than ten cells go in kDropOrder, each with the
     * blank text before it. Work with no estimate shows a spinner in place
     * of the percentage and the count in place of the bar. */
    std::string terminalLine(double elapsed, Finish finish, bool noEstimate) {
        constexpr int kLeastCells = 10;
        const int columns = options_.columns > 0 ? options_.columns : detail::terminalColumns(options_.stream);
        const int width = std::max(1, (columns > 0 ? columns : 80) - 1);
        labelled_ = labelled_ || !label_.empty();

        std::array<std::string, 7> texts;
        texts[index(Field::percent)] = percent(noEstimate, finish);
        texts[index(Field::count)] = countText(noEstimate);
        texts[index(Field::rate)] = rate(elapsed, noEstimate, finish);
        texts[index(Field::elapsed)] = finish == Finish::yes ? std::string() : detail::formatDuration(elapsed);
        texts[index(Field::left)] = leftText(elapsed, finish, noEstimate);
        std::array<int, 7> fieldWidth{};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            widths_[i] = std::max(widths_[i], terminal_text::columns(texts[i]));
            fieldWidth[i] = widths_[i];
        }
        fieldWidth[index(Field::percent)] = 4;
        fieldWidth[index(Field::rate)] = std::max(fieldWidth[index(Field::rate)], 12);
        fieldWidth[index(Field::left)] = std::max(fieldWidth[index(Field::left)], 9);
        fieldWidth[index(Field::label)] = labelled_ ? std::clamp(width / 3, 8, 48) : 0;

        std::array<bool, 7> shownField{};
        shownField.fill(true);
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (fieldWidth[i] == 0 && static_cast<Field>(i) != Field::bar) shownField[i] = false;
        const auto fixedColumns = [&] {
            int used = 0;
            for (std::size_t p = 0; p < layout_.size(); ++p) {
                const Piece &piece = layout_[p];
                if (piece.field) {
                    if (shownField[index(*piece.field)] && *piece.field != Field::bar)
                        used += fieldWidth[index(*piece.field)];
                } else if (keepsLiteral(p, shownField)) {
                    used += terminal_text::columns(piece.text);
                }
            }
            return used;
        };
        const int brackets = noEstimate ? 0 : 2;
        for (Field drop : kDropOrder) {
            if (width - fixedColumns() - brackets >= kLeastCells) break;
            shownField[index(drop)] = false;
        }
        const int cells = std::max(0, width - fixedColumns() - brackets);

        std::string line;
        for (std::size_t p = 0; p < layout_.size(); ++p) {
            const Piece &piece = layout_[p];
            if (!piece.field) {
                if (keepsLiteral(p, shownField)) line += piece.text;
                continue;
            }
            const Field field = *piece.field;
            if (!shownField[index(field)]) continue;
            if (field == Field::bar) {
                line += barText(cells, noEstimate);
            } else if (field == Field::label) {
                const terminal_text::Cut cut =
                    options_.labels == Labels::path ? terminal_text::Cut::middle : terminal_text::Cut::start;
                const std::string text = terminal_text::fitted(label_, fieldWidth[index(field)], cut);
                line += text;
                line.append(static_cast<std::size_t>(fieldWidth[index(field)] - terminal_text::columns(text)), ' ');
            } else {
                const std::string &text = texts[index(field)];
                const int pad = fieldWidth[index(field)] - terminal_text::columns(text);
                // Numbers right-aligned, words left-aligned.
                if (field == Field::left) {
                    line += text;
                    line.append(static_cast<std::size_t>(std::max(0, pad)), ' ');
                } else {
                    line.append(static_cast<std::size_t>(std::max(0, pad)), ' ');
                    line += text;
                }
            }
        }
        // Never wider than the terminal, whatever the layout says.
        if (terminal_text::columns(line) > width) line = terminal_text::fitted(line, width, terminal_text::Cut::end);
        const int short_ = width - terminal_text::columns(line);
        if (short_ > 0) line.append(static_cast<std::size_t>(short_), ' ');
        return line;
    }

    static std::size_t index(Field field) noexcept { return static_cast<std::size_t>(field); }
    bool has(Field field) const noexcept {
        return std::any_of(layout_.begin(), layout_.end(), [&](const Piece &piece) { return piece.field == field; });
    }

    // A blank literal goes with the field after it; other text stays.
    bool keepsLiteral(std::size_t p, const std::array<bool, 7> &shownField) const {
        const std::string &text = layout_[p].text;
        if (text.find_first_not_of(' ') != std::string::npos) return true;
        if (p + 1 < layout_.size() && layout_[p + 1].field) return shownField[index(*layout_[p + 1].field)];
        return true;
    }

    std::string barText(int cells, bool noEstimate) const {
        if (noEstimate) {
            std::string text = detail::formatAmount(done_.load(std::memory_order_relaxed), options_.unit);
            text.resize(static_cast<std::size_t>(std::max(cells, static_cast<int>(text.size()))), ' ');
            return text;
        }
        const float value = value_.load(std::memory_order_relaxed);
        const int filled = std::clamp(static_cast<int>(std::floor(value * static_cast<float>(cells))), 0, cells);
        std::string text = "[";
        text.append(static_cast<std::size_t>(filled), '#');
        text.append(static_cast<std::size_t>(cells - filled), '.');
        text += ']';
        return text;
    }

    /* "progress  42%: 12.3/45.6 MiB, 12.3 MiB/s, 0:07 left - LABEL"; with no
     * estimate "progress: 12345 done: 1.2 k/s - LABEL". */
    std::string plainLine(double elapsed, Finish finish, bool noEstimate) {
        const std::string suffix = label_.empty() ? std::string() : " - " + label_;
        const double value = value_.load(std::memory_order_relaxed);
        std::string line =
            noEstimate ? "progress: " + detail::formatAmount(done_.load(std::memory_order_relaxed), options_.unit) +
                             " done"
                       : "progress " + percent(false, finish);
        if (!noEstimate && finish == Finish::no && value <= 0.0) return line + suffix;
        if (finish == Finish::yes && ending_ != Ending::completed) {
            return line + ": " + (ending_ == Ending::cancelled ? "cancelled" : "stopped") + " after " +
                   detail::formatDuration(elapsed) + suffix;
        }
        if (noEstimate && finish == Finish::yes) return line + " in " + detail::formatDuration(elapsed) + suffix;
        const std::string count = has(Field::count) ? countText(noEstimate) : std::string();
        line += ": " + (count.empty() ? std::string() : count + ", ") + rate(elapsed, noEstimate, finish);
        const std::string time = leftText(elapsed, finish, noEstimate);
        return (time.empty() ? line : line + ", " + time) + suffix;
    }

    Options options_;
    bool terminal_;
    std::vector<Piece> layout_;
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
    int spinner_ = 0;
    bool labelled_ = false; // a label was seen in this work: its field stays
    std::array<int, 7> widths_{};

    // The bar's thread.
    std::thread thread_;
    std::atomic<unsigned> threadForks_{0};
    std::mutex threadMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_BAR_HPP */
