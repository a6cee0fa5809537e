// SPDX-License-Identifier: MIT
// Runs the ready bar on standard error as a program would, one scenario per
// run, for bar_terminal_test.py to read through a pseudo-terminal.
//
// usage: bar_terminal_driver SCENARIO
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sys/ioctl.h>
#include <unistd.h>

#include "ostd/progress/bar.hpp"

namespace progress = ostd::progress;

namespace {

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Work of `steps` steps, `seconds` apart, under `label`, with a line printed
// above the bar at `printAt` (none when negative).
void steadyWork(progress::TerminalBar &bar, const std::string &label, int steps, double seconds, int printAt = -1,
                const std::string &printed = std::string()) {
    progress::Callback<progress::TerminalBar &> callback{bar};
    progress::CallbackScope listening{callback};
    progress::TrackerScope work;
    work.reportEstimate(steps);
    const progress::LabelScope labelled{label};
    for (int i = 0; i < steps; ++i) {
        if (i == printAt) bar.printLine(printed);
        sleepFor(seconds);
        work.reportWork(1.0);
    }
    work.exit();
}

int hostile(bool path) {
    progress::TerminalBar::Options options;
    options.labels = path ? progress::TerminalBar::Labels::path : progress::TerminalBar::Labels::innermost;
    progress::TerminalBar bar(options);
    progress::Callback<progress::TerminalBar &> callback{bar};
    progress::CallbackScope listening{callback};
    // A window title, a cleared screen, reverse video, a bell, a cursor
    // move, an 8-bit CSI, a line break, a direction override, bytes that are
    // no UTF-8.
    const std::string outer = "\x1b]0;owned\x07job";
    const std::string inner =
        "\x1b[2J\x1b[7mreverse\x1b[8mconcealed\x1b[3A\xc2\x9b" "31m\nnext\xe2\x80\xaeright\xff\xc0\xaf.txt";
    progress::TrackerScope work{outer};
    work.reportEstimate(20);
    const progress::LabelScope labelled{inner};
    for (int i = 0; i < 20; ++i) {
        if (i == 10) bar.printLine("message \x1b[31mred\x1b[0m and a\rreturn\n");
        sleepFor(0.02);
        work.reportWork(1.0);
    }
    work.exit();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
        return 2;
    }
    const std::string scenario = argv[1];
    if (scenario == "hostile") return hostile(false);
    if (scenario == "hostile_path") return hostile(true);
    if (scenario == "ascii" || scenario == "cjk" || scenario == "emoji" || scenario == "combining") {
        // Labels of ever other widths, changed at every step.
        std::string accents;
        for (int i = 0; i < 22; ++i)
            accents += "e\xcc\x81"; // e and a combining acute accent
        const char *const kinds[][3] = {
            {"plain-name.txt", "another-file.bin", "x"},
            {"\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0"
             "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0.txt",
             "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", "\xe4\xb8\xad"},
            {"\xf0\x9f\x98\x80\xf0\x9f\x98\x81\xf0\x9f\x98\x82\xf0\x9f\x98\x83\xf0\x9f\x98\x84\xf0\x9f\x98\x85"
             "\xf0\x9f\x98\x86\xf0\x9f\x98\x87\xf0\x9f\x98\x88\xf0\x9f\x98\x89\xf0\x9f\x98\x8a\xf0\x9f\x98\x8b"
             "\xf0\x9f\x98\x8c\xf0\x9f\x98\x8d\xf0\x9f\x98\x8e\xf0\x9f\x98\x8f",
             "\xf0\x9f\x8e\x89", "ok"},
            {"", "a\xcc\x88\xcc\x88\xcc\x88", "short"}, // the first: 22 accented e, below
        };
        const int kind = scenario == "ascii" ? 0 : scenario == "cjk" ? 1 : scenario == "emoji" ? 2 : 3;
        progress::TerminalBar::Options options;
        options.labels = progress::TerminalBar::Labels::innermost;
        progress::TerminalBar bar(options);
        progress::Callback<progress::TerminalBar &> callback{bar};
        progress::CallbackScope listening{callback};
        progress::TrackerScope work;
        work.reportEstimate(30);
        for (int i = 0; i < 30; ++i) {
            const progress::LabelScope labelled{kind == 3 && i % 3 == 0 ? accents.c_str() : kinds[kind][i % 3]};
            sleepFor(0.03);
            work.reportWork(1.0);
        }
        work.exit();
        return 0;
    }
    if (scenario == "print_under_wide") {
        progress::TerminalBar bar;
        steadyWork(bar, "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0-\xf0\x9f\x98\x80.txt", 20, 0.02, 10,
                   "a line above");
        return 0;
    }
    if (scenario == "narrowed") {
        // The terminal narrows from 200 columns to 20 while the bar runs; a
        // NUL (which a terminal ignores) marks the moment for the reader. The
        // bar draws when notified, on this thread, so that no line composed
        // before the change is written after the mark.
        progress::TerminalBar::Options options;
        options.background = false;
        progress::TerminalBar bar(options);
        progress::Callback<progress::TerminalBar &> callback{bar};
        progress::CallbackScope listening{callback};
        progress::TrackerScope work;
        work.reportEstimate(30);
        const progress::LabelScope labelled{"a-label-of-some-length.txt"};
        for (int i = 0; i < 30; ++i) {
            if (i == 10) {
                winsize size{};
                size.ws_row = 30;
                size.ws_col = 20;
                if (ioctl(STDERR_FILENO, TIOCSWINSZ, &size) != 0) return 3;
                std::fputc('\0', stderr);
                bar.printLine("right after"); // before any redraw at the new width
            }
            if (i == 20) bar.printLine("later");
            sleepFor(0.03);
            work.reportWork(1.0);
        }
        work.exit();
        return 0;
    }
    if (scenario == "stale") {
        // 60 % right after a redraw, then silence: the bar still shows it.
        progress::TerminalBar bar;
        progress::Callback<progress::TerminalBar &> callback{bar};
        progress::CallbackScope listening{callback};
        progress::TrackerScope work;
        work.reportEstimate(100);
        work.reportWork(1.0);
        sleepFor(0.15);
        work.reportWork(1.0); // drawn at once where the bar draws when notified
        work.reportWork(58.0);
        sleepFor(0.6);
        std::fputs("\nSILENCE-END\n", stderr); // what the screen showed before this
        work.reportWork(40.0);
        work.exit();
        return 0;
    }
    if (scenario == "silent") {
        // No report for 2.5 s: the elapsed time and the spinner move anyway.
        progress::TerminalBar::Options options;
        options.layout = progress::TerminalBar::kDetailedLayout;
        progress::TerminalBar bar(options);
        progress::Callback<progress::TerminalBar &> callback{bar};
        progress::CallbackScope listening{callback};
        progress::TrackerScope work;
        work.reportEstimate(10);
        work.reportWork(5.0);
        sleepFor(2.5);
        work.reportWork(5.0);
        work.exit();
        return 0;
    }
    std::fprintf(stderr, "no scenario %s\n", scenario.c_str());
    return 2;
}
