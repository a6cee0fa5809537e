// SPDX-License-Identifier: MIT
/*
 * ostd_progress_bar.hpp: a ready progress bar, a callable for
 * ostd::progress::Callback. Header-only, on top of ostd_progress.hpp.
 *
 *     ostd::progress::TerminalBar bar;                  // draws on stderr
 *     ostd::progress::Callback<ostd::progress::TerminalBar &> callback{bar};
 *     ostd::progress::CallbackScope listening{callback};
 *     copyFiles(); // an operation that reports through ostd::progress::twoPass
 *
 * On a terminal one line is redrawn in place, at most about ten times a
 * second, always as wide as the terminal less one column:
 *
 *      42% [############.......]   12.3 MiB/s  0:07 left      src/main.c
 *
 * The label is the innermost on the notifying thread's label path
 * (ostd_progress_label.hpp), cut to a field of its own from its start, so
 * that the end of a long path shows. Work with no estimate (the library
 * sends its cap, 0.9999, for it) shows a spinner and the count done, not a
 * fraction; IndeterminateWork (ostd_progress_indeterminate.hpp) keeps the
 * count moving. The time left comes from a smoothed rate, so it neither
 * jumps when the rate changes nor stays with the average of the start.
 *
 * Through a pipe or into a file it prints plain lines instead: one at the
 * start, then at most one per tenth of the work and per second, and one at
 * the end. The last state stays on its own line: "in 0:12" once the work is
 * complete; after a cancel the library still ends the unwound work with 1.0,
 * and the bar shows "cancelled" at the fraction reached instead (it returned
 * the cancel, or its Callback's Notification says so), or "stopped" when an
 * exception left the work.
 *
 * The bar is called on one thread at a time; requestCancel() may come from
 * any thread and from a signal handler.
 */
#ifndef OSTD_PROGRESS_BAR_HPP
#define OSTD_PROGRESS_BAR_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostd_progress.hpp"
#include "ostd_progress_label.hpp"

#ifdef _WIN32
#    include <io.h>
#else
#    include <sys/ioctl.h>
#    include <unistd.h>
#endif

namespace ostd::progress {

namespace bar_detail {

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
    (void)stream; // the console's own size needs <windows.h>; COLUMNS, where set, gives it
#endif
    if (const char *columns = std::getenv("COLUMNS")) return std::max(0, std::atoi(columns));
    return 0;
}

/* m:ss below an hour, h:mm:ss above. */
inline std::string formatDuration(double seconds) {
    const long long whole = std::llround(std::clamp(seconds, 0.0, 359999.0));
    char text[32];
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return text;
}

/* "12.3 MiB/s" for the unit "B" (binary prefixes), "12.3 k<unit>/s" for
 * another unit, "1.5 %/s" for "%" (no prefix). */
inline std::string formatRate(double perSecond, const std::string &unit) {
    if (unit == "%") {
        char text[48];
        std::snprintf(text, sizeof text, "%.1f %%/s", perSecond);
        return text;
    }
    const bool bytes = unit == "B";
    const double base = bytes ? 1024.0 : 1000.0;
    const char *const prefixes[] = {"", bytes ? "Ki" : "k", bytes ? "Mi" : "M", bytes ? "Gi" : "G", bytes ? "Ti" : "T"};
    std::size_t prefix = 0;
    while (perSecond >= 999.95 && prefix + 1 < std::size(prefixes)) {
        perSecond /= base;
        ++prefix;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s%s/s", perSecond, prefixes[prefix], unit.c_str());
    return text;
}

/* "12.3 MiB" for the unit "B", "12.3 k<unit>" for another, a whole count
 * with no unit. */
inline std::string formatAmount(double amount, const std::string &unit) {
    char text[48];
    if (unit.empty()) {
        std::snprintf(text, sizeof text, "%.0f", std::max(0.0, amount));
        return text;
    }
    std::string rate = formatRate(amount, unit);
    return rate.substr(0, rate.size() - 2); // less the "/s"
}

inline bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline int characters(std::string_view text) noexcept {
    int count = 0;
    for (char c : text)
        count += isContinuation(c) ? 0 : 1;
    return count;
}

/* The last `columns` characters of a UTF-8 text, led by "..." when it is
 * cut, never splitting a character; a character counts as one column. */
inline std::string tailToWidth(std::string_view text, int columns) {
    if (characters(text) <= columns) return std::string(text);
    if (columns <= 3) return std::string(static_cast<std::size_t>(std::max(0, columns)), '.');
    int keep = columns - 3;
    std::size_t from = text.size();
    while (from > 0 && keep > 0) {
        --from;
        if (!isContinuation(text[from])) --keep;
    }
    return "..." + std::string(text.substr(from));
}

/* The time left, from a smoothed rate, so that it does not jump when the
 * rate changes. For the first few seconds the rate is the average since the
 * start (a single early sample says little); then each sample moves it
 * toward the rate since the one before, by a weight that grows with the time
 * between them (an exponential average with a time constant of some
 * seconds). A rate that drops to a quarter moves the time left up over some
 * seconds, not at once, and after that it counts down with the work. */
class RemainingTime {
  public:
    static constexpr double kSettleSeconds = 3.0;
    static constexpr double kTimeConstant = 3.0;

    void restart() noexcept { *this = RemainingTime{}; }
    void sample(float value, double elapsed) noexcept {
        const double fraction = value;
        if (elapsed > lastElapsed_) {
            const double interval = elapsed - lastElapsed_;
            if (elapsed < kSettleSeconds || !(rate_ > 0.0)) {
                rate_ = fraction / elapsed;
            } else {
                const double recent = std::max(0.0, (fraction - lastFraction_) / interval);
                rate_ += (1.0 - std::exp(-interval / kTimeConstant)) * (recent - rate_);
            }
            lastElapsed_ = elapsed;
            lastFraction_ = fraction;
        }
        value_ = value;
    }
    std::optional<double> seconds() const noexcept {
        if (value_ <= 0.0f || !(rate_ > 0.0)) return std::nullopt;
        return (1.0 - static_cast<double>(value_)) / rate_;
    }

  private:
    float value_ = 0.0f;
    double rate_ = 0.0; // fraction per second
    double lastFraction_ = 0.0;
    double lastElapsed_ = 0.0;
};

/* The thread tracker whose progress record the library hands its callback. */
inline const ostd_progressTracker &trackerOf(const ostd_progress &record) noexcept {
    return *reinterpret_cast<const ostd_progressTracker *>(reinterpret_cast<const char *>(&record) -
                                                           offsetof(ostd_progressTracker, progress));
}

} // namespace bar_detail

class TerminalBar {
  public:
    struct Options {
        std::FILE *stream = stderr;
        /* null: decided by the stream (a terminal draws in place). */
        std::optional<bool> terminal;
        /* The line's width plus one; 0: the terminal's width, read at every
         * redraw (80 when it is not known). */
        int columns = 0;
        /* Least time between two redraws on a terminal. */
        double redrawSeconds = 0.1;
        /* Least time between two plain lines (they come at each tenth). */
        double lineSeconds = 1.0;
        /* The amount the whole work stands for, in `unit` ("B": bytes), for
         * the rate; 0: the rate is shown in percent per second. */
        double total = 0.0;
        std::string unit;
        /* Returned to cancel, and handed back by the library call that
         * notified: 0 - ECANCELED on Linux. */
        Status cancelStatus = -125;
        /* Seconds on a steady clock; empty: std::chrono::steady_clock. */
        std::function<double()> clock;
    };

    TerminalBar() : TerminalBar(Options{}) {}
    explicit TerminalBar(Options options)
        : options_(std::move(options)), terminal_(options_.terminal.value_or(bar_detail::isTerminal(options_.stream))) {
    }
    TerminalBar(const TerminalBar &) = delete;
    TerminalBar &operator=(const TerminalBar &) = delete;

    /* The callback: draws, and answers the cancel once it is requested.
     * Through the Notification it knows how the work ended: a cancel of its
     * Callback (the bar's own, or a wrapper's around it) ends as cancelled,
     * an exception leaving the work as stopped, and only a complete run at
     * 100%. */
    Status operator()(const Notification &notification) {
        const double now = seconds();
        const float value = notification.value();
        if (notification.ended()) {
            if (phase_ != Phase::running) begin(now);
            if (indeterminate_) count_ = bar_detail::trackerOf(notification.record()).workDone;
            if (notification.cancelled() || cancelReturned_) {
                ending_ = Ending::cancelled;
            } else if (!notification.completed()) {
                ending_ = Ending::stopped;
            }
            end(now);
            return cancelReturned_ ? options_.cancelStatus : 0;
        }
        // A value below 0 comes before any work: nothing to draw yet. (Work
        // with no estimate arrives as the cap, 0.9999, and is drawn as a
        // count and a spinner, below.)
        if (value < 0.0f) return cancelReturned_ ? options_.cancelStatus : 0;
        if (phase_ != Phase::running) begin(now);
        if (cancelReturned_) return options_.cancelStatus;
        if (cancelRequested_.load()) {
            cancelReturned_ = true;
            return options_.cancelStatus;
        }
        value_ = value;
        const ostd_progressTracker &tracker = bar_detail::trackerOf(notification.record());
        indeterminate_ = value > 0.0f && !(tracker.workEstimate > 0.0);
        count_ = tracker.workDone;
        estimate_.sample(value_, now - start_);
        if (due(now)) draw(now, Finish::no);
        return 0;
    }

    /* Asks for a cancel: the next notification returns cancelStatus, for
     * the current work and any later one. */
    void requestCancel() noexcept { cancelRequested_.store(true); }
    /* True once this bar has returned the cancel to the current (or last)
     * work, or that work ended after a cancel of the bar's Callback. */
    bool cancelled() const noexcept { return cancelReturned_ || ending_ == Ending::cancelled; }

    /* The amount behind the rate, once it is known. */
    void setTotal(double total, std::string unit) {
        options_.total = total;
        options_.unit = std::move(unit);
    }

    /* A line of one's own above the bar, on the bar's stream. */
    void printLine(std::string_view text) {
        clear();
        std::fprintf(options_.stream, "%.*s\n", static_cast<int>(text.size()), text.data());
        redraw();
    }
    /* Wipes the bar from a terminal until redraw(), for output to another
     * stream that shares the terminal; does nothing through a pipe. */
    void clear() {
        if (!terminal_ || drawn_.empty()) return;
        std::fprintf(options_.stream, "\r%*s\r", static_cast<int>(drawn_.size()), "");
        std::fflush(options_.stream);
    }
    /* Draws the bar again after clear(). */
    void redraw() {
        if (!terminal_ || drawn_.empty()) return;
        std::fprintf(options_.stream, "\r%s", drawn_.c_str());
        std::fflush(options_.stream);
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

    double seconds() const {
        if (options_.clock) return options_.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void begin(double now) {
        phase_ = Phase::running;
        start_ = now;
        value_ = 0.0f;
        cancelReturned_ = false;
        ending_ = Ending::completed;
        indeterminate_ = false;
        count_ = 0.0;
        spinner_ = 0;
        labelled_ = false;
        lastTenth_ = -1;
        lastDraw_.reset();
        drawn_.clear();
        estimate_.restart();
        draw(now, Finish::no);
    }

    void end(double now) {
        phase_ = Phase::ended;
        endedAt_ = now;
        if (ending_ == Ending::completed) value_ = 1.0f;
        draw(now, Finish::yes);
        drawn_.clear();
    }

    bool due(double now) const {
        if (lastDraw_ && now - *lastDraw_ < (terminal_ ? options_.redrawSeconds : options_.lineSeconds)) return false;
        return terminal_ || indeterminate_ || tenth() > lastTenth_;
    }

    // A hair added before flooring, so that the float nearest 0.42 shows as
    // 42%; it cannot lift 0.9999, the most a value below the end can be.
    int hundredths() const { return static_cast<int>(std::floor(static_cast<double>(value_) * 100.0 + 1e-3)); }
    int tenth() const { return hundredths() / 10; }

    void draw(double now, Finish finish) {
        lastDraw_ = now;
        lastTenth_ = tenth();
        const double elapsed = now - start_;
        if (terminal_) {
            drawn_ = terminalLine(elapsed, finish);
            std::fprintf(options_.stream, "\r%s%s", drawn_.c_str(), finish == Finish::yes ? "\n" : "");
        } else {
            std::fprintf(options_.stream, "%s\n", plainLine(elapsed, finish).c_str());
        }
        std::fflush(options_.stream);
    }

    /* Floored: 100% only once the work is complete. */
    std::string percent() const {
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", hundredths());
        return text;
    }

    std::string rate(double elapsed) const {
        if (indeterminate_) return bar_detail::formatRate(elapsed > 0.0 ? count_ / elapsed : 0.0, options_.unit);
        const double perSecond = elapsed > 0.0 ? value_ / elapsed : 0.0;
        return options_.total > 0.0 ? bar_detail::formatRate(perSecond * options_.total, options_.unit)
                                    : bar_detail::formatRate(perSecond * 100.0, "%");
    }

    std::string timeText(double elapsed, Finish finish) const {
        if (finish == Finish::yes && ending_ == Ending::cancelled) return "cancelled";
        if (finish == Finish::yes && ending_ == Ending::stopped) return "stopped";
        if (finish == Finish::yes) return "in " + bar_detail::formatDuration(elapsed);
        if (indeterminate_) return bar_detail::formatDuration(elapsed); // no end to count down to
        const std::optional<double> left = estimate_.seconds();
        return left ? bar_detail::formatDuration(*left) + " left" : std::string();
    }

    /* "PPP% [###...] RATE  TIME  LABEL": the fields keep their widths and
     * the bar takes the rest, so the line is as wide at every redraw. The
     * label (the innermost on the thread's label path) gets a field once one
     * has been seen, cut to it; the narrowest terminals lose the label, then
     * the rate, then the time. Work with no estimate shows a spinner and the
     * count in place of the percentage and the bar. */
    std::string terminalLine(double elapsed, Finish finish) {
        constexpr int kRateField = 1 + 12; // " 1023.9 MiB/s"
        constexpr int kTimeField = 2 + 12; // "  1:02:03 left"
        constexpr int kLeastCells = 10;
        const int columns = options_.columns > 0 ? options_.columns : bar_detail::terminalColumns(options_.stream);
        const int width = std::max(1, (columns > 0 ? columns : 80) - 1);
        const std::string_view label = innermostLabel();
        labelled_ = labelled_ || !label.empty();

        const std::string head = indeterminate_ ? spinnerHead(finish) : percent() + " [";
        int room = width - static_cast<int>(head.size()) - (indeterminate_ ? 0 : 1); // less the closing ']'
        const int labelField = labelled_ ? std::clamp(width / 3, 8, 48) + 2 : 0;     // "  " and the text
        const bool showLabel = labelled_ && room - labelField >= kLeastCells;
        if (showLabel) room -= labelField;
        const bool showTime = room - kTimeField >= kLeastCells;
        if (showTime) room -= kTimeField;
        const bool showRate = room - kRateField >= kLeastCells;
        if (showRate) room -= kRateField;
        const int cells = std::max(0, room);

        std::string line = head;
        if (indeterminate_) {
            line += bar_detail::formatAmount(count_, options_.unit);
            line.resize(head.size() + static_cast<std::size_t>(cells), ' ');
        } else {
            const int filled = std::clamp(static_cast<int>(std::floor(value_ * static_cast<float>(cells))), 0, cells);
            line.append(static_cast<std::size_t>(filled), '#');
            line.append(static_cast<std::size_t>(cells - filled), '.');
            line += ']';
        }
        char field[64];
        if (showRate) {
            std::snprintf(field, sizeof field, " %*s", kRateField - 1, rate(elapsed).c_str());
            line += field;
        }
        if (showTime) {
            std::snprintf(field, sizeof field, "  %-*s", kTimeField - 2, timeText(elapsed, finish).c_str());
            line += field;
        }
        // A rate wider than its field is cut.
        line.resize(static_cast<std::size_t>(width - (showLabel ? labelField : 0)), ' ');
        if (showLabel) {
            const std::string text = bar_detail::tailToWidth(label, labelField - 2);
            line += "  " + text;
            // Padded by characters, not bytes: the width holds for any text.
            line.append(static_cast<std::size_t>(labelField - 2 - bar_detail::characters(text)), ' ');
        }
        return line;
    }

    /* "  | " turning at each redraw, "  * " once the work is over. */
    std::string spinnerHead(Finish finish) {
        static constexpr char kFrames[] = {'|', '/', '-', '\\'};
        const char frame = finish == Finish::yes ? '*' : kFrames[spinner_++ % 4];
        return std::string("  ") + frame + ' ';
    }

    /* "progress  42%: 12.3 MiB/s, 0:07 left - LABEL"; with no estimate
     * "progress: 12345 done: 1.2 k/s - LABEL". */
    std::string plainLine(double elapsed, Finish finish) const {
        const std::string_view label = innermostLabel();
        const std::string suffix = label.empty() ? std::string() : " - " + std::string(label);
        std::string line = indeterminate_ ? "progress: " + bar_detail::formatAmount(count_, options_.unit) + " done"
                                          : "progress " + percent();
        if (!indeterminate_ && phase_ == Phase::running && value_ <= 0.0f) return line + suffix;
        if (finish == Finish::yes && ending_ != Ending::completed) {
            return line + ": " + (ending_ == Ending::cancelled ? "cancelled" : "stopped") + " after " +
                   bar_detail::formatDuration(elapsed) + suffix;
        }
        if (indeterminate_ && finish == Finish::yes)
            return line + " in " + bar_detail::formatDuration(elapsed) + suffix;
        line += ": " + rate(elapsed);
        const std::string time = timeText(elapsed, finish);
        return (time.empty() ? line : line + ", " + time) + suffix;
    }

    Options options_;
    bool terminal_;
    std::atomic<bool> cancelRequested_{false};
    Phase phase_ = Phase::idle;
    bool cancelReturned_ = false;
    Ending ending_ = Ending::completed;
    float value_ = 0.0f;
    double start_ = 0.0;
    double endedAt_ = 0.0;
    std::optional<double> lastDraw_;
    int lastTenth_ = -1;
    std::string drawn_; // the line on the terminal now; empty when none is
    bar_detail::RemainingTime estimate_;
    bool indeterminate_ = false; // work with no estimate: a count, not a fraction
    double count_ = 0.0;         // the work done, for indeterminate work
    int spinner_ = 0;
    bool labelled_ = false; // a label was seen in this work: its field stays
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_BAR_HPP */
