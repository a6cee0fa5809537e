/*
 * Turns progress notifications into text on standard error without garbling the results on
 * standard output. ProgressBar first checks for a cancel, then formats the counters in the shared
 * tally and hands the line to Console, which redraws it in place on a terminal or prints it as a
 * line elsewhere. Console keeps the last bar it drew, so that a result or message can wipe it and
 * put it back. A failed result write is remembered and becomes a cancel at the next notification.
 * The notification with value 0 has to come first, since it starts the clock behind the rates and
 * times.
 */
#include "progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Returns to the first column and erases to the end of the row; without a newline, the next text
// lands where the bar was.
constexpr const char *kWipeLine = "\r\033[K";

double rateOf(double bytes, double seconds) { return seconds > 0.0 ? bytes / seconds : 0.0; }

} // namespace

std::string formatMiB(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

std::string formatDuration(double seconds) {
    const long whole = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// The second initialiser reads barIsLive_, so that member must stay declared before
// resultsShareTerminal_.
Console::Console()
    : barIsLive_(isatty(STDERR_FILENO) != 0), resultsShareTerminal_(barIsLive_ && isatty(STDOUT_FILENO) != 0) {}

int Console::width() const {
    winsize size{};
    // Falls back to 80 columns when the query fails or reports fewer than 40.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
    return 80;
}

void Console::wipeBar() {
    if (barIsLive_ && !drawnBar_.empty()) std::fputs(kWipeLine, stderr);
}

void Console::result(const std::string &line) {
    if (outputError_ != 0) return;
    if (resultsShareTerminal_) wipeBar();
    // The flush puts the result on screen before the bar is redrawn through the other stream, and
    // brings a write error to light here. EIO stands in when errno is 0, because 0 means no error
    // to outputError().
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) outputError_ = errno != 0 ? errno : EIO;
    if (resultsShareTerminal_ && !drawnBar_.empty()) std::fputs(drawnBar_.c_str(), stderr);
}

void Console::message(const std::string &line) {
    wipeBar();
    std::fprintf(stderr, "%s\n", line.c_str());
    if (barIsLive_) std::fputs(drawnBar_.c_str(), stderr);
}

void Console::bar(const std::string &text) {
    if (barIsLive_) {
        std::fputs(kWipeLine, stderr);
        std::fputs(text.c_str(), stderr);
        drawnBar_ = text;
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

// Forgetting the bar stops later results and messages from drawing it again.
void Console::endBar() {
    if (barIsLive_ && !drawnBar_.empty()) std::fputc('\n', stderr);
    drawnBar_.clear();
}

ProgressBar::ProgressBar(Console &console, const Tally &tally, const volatile std::sig_atomic_t &interrupted)
    : console_(console), tally_(tally), interrupted_(interrupted) {}

ostd::progress::Status ProgressBar::operator()(const ostd_progress &progress) {
    // After a cancel the blocks still unwind and end with 1.0: not drawn.
    if (cancelled_) return kCancelled;
    // The cancel is latched, so later calls give the same answer without looking at the causes
    // again.
    if (interrupted_ != 0 || console_.outputError() != 0) {
        cancelled_ = true;
        return kCancelled;
    }
    if (progress.value == 0.0f) start_ = std::chrono::steady_clock::now();
    draw(progress.value);
    return 0;
}

double ProgressBar::secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressBar::draw(float value) {
    const double seconds = secondsSinceStart();
    if (console_.barIsLive()) {
        console_.bar(terminalLine(value, seconds));
        return;
    }
    // Through a pipe or into a file: a line at the start, at every tenth and
    // at the end, instead of a redraw at every notification.
    const int tenth = static_cast<int>(std::floor(value * 10.0f));
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    console_.bar(plainLine(value, seconds));
}

std::string ProgressBar::terminalLine(float value, double seconds) const {
    // Floored, so that 100.0% means the end notification has come.
    char head[16];
    std::snprintf(head, sizeof head, "%5.1f%% [", std::floor(1000.0 * value) / 10.0);
    const double bytes = static_cast<double>(tally_.bytesHashed);
    char files[48];
    std::snprintf(files, sizeof files, "] %llu/%llu files  ", static_cast<unsigned long long>(tally_.filesDone),
                  static_cast<unsigned long long>(tally_.filesTotal));
    std::string tail = files + formatMiB(bytes) + "  " + formatMiB(rateOf(bytes, seconds)) + "/s  ";
    // Assumes the remaining work goes at the average pace so far: 30 s at 0.25 gives 30 * 0.75 /
    // 0.25 = 90 s, "1:30 left". At 0 this would divide by zero, so there and at 1 the elapsed time
    // is shown, padded to the width of " left".
    tail += value > 0.0f && value < 1.0f ? formatDuration(seconds * (1.0 - value) / value) + " left"
                                         : formatDuration(seconds) + "     ";
    // One column stays free so that the line does not wrap, as the wipe clears only one row. With
    // 80 columns, a head of 8 and a tail of 45, 26 cells remain; at 0.5, 13 are filled.
    const int room = console_.width() - 1 - static_cast<int>(std::strlen(head) + tail.size());
    const int cells = std::clamp(room, 10, 60);
    // The clamp keeps cells - filled from going negative, which would become a huge size_t in the
    // append below.
    const int filled = std::clamp(static_cast<int>(std::floor(value * static_cast<float>(cells))), 0, cells);
    std::string line = head;
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(cells - filled), '.');
    return line + tail;
}

std::string ProgressBar::plainLine(float value, double seconds) const {
    const double bytes = static_cast<double>(tally_.bytesHashed);
    char head[64];
    std::snprintf(head, sizeof head, "progress %3d%%: %llu of %llu files, ", static_cast<int>(100.0f * value),
                  static_cast<unsigned long long>(tally_.filesDone),
                  static_cast<unsigned long long>(tally_.filesTotal));
    std::string line = head + formatMiB(bytes) + " of " + formatMiB(static_cast<double>(tally_.bytesTotal)) + ", " +
                       formatMiB(rateOf(bytes, seconds)) + "/s";
    if (value > 0.0f && value < 1.0f) line += ", " + formatDuration(seconds * (1.0 - value) / value) + " left";
    return line;
}
