// SPDX-License-Identifier: MIT
#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Both streams must be terminals; with either redirected, results skip the wipe, redraw and
// per-line flush.
Console::Console(ostd::progress::TerminalBar &bar)
    : bar_(bar), resultsShareTerminal_(isatty(STDOUT_FILENO) != 0 && isatty(STDERR_FILENO) != 0) {}

void Console::result(const std::string &line) {
    if (outputError_ != 0) return;
    if (resultsShareTerminal_) bar_.clear();
    // EIO stands in when errno is 0, because a zero outputError_ means no failure.
    if (std::fputs(line.c_str(), stdout) < 0 || (resultsShareTerminal_ && std::fflush(stdout) != 0))
        outputError_ = errno != 0 ? errno : EIO;
    if (resultsShareTerminal_) bar_.redraw();
}

// Buffered lines may fail only here, so check outputError() after the last flush.
void Console::flush() {
    if (outputError_ == 0 && std::fflush(stdout) != 0) outputError_ = errno != 0 ? errno : EIO;
}

void Console::message(const std::string &line) {
    flush();
    bar_.printLine(line);
}

// For example, 1572864 bytes give "1.5 MiB".
std::string formatMiB(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}
