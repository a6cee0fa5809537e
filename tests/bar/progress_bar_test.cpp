// SPDX-License-Identifier: MIT
// The ready bar, driven by the library's own notifications on a clock the
// test moves: what it draws on a terminal and through a pipe, how often,
// how wide, and how it ends when it cancelled.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bar_capture.hpp"
#include "ostd/progress/bar.hpp"

namespace {

using namespace ostd::progress;

using bar_capture::Capture;
using bar_capture::redraws;
using bar_capture::split;

// The cells between the brackets.
std::string cellsOf(const std::string &line) {
    // A line missing either bracket gives an empty string. For "100% [####]" the brackets are at 5
    // and 10, so the four characters from index 6 come back.
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// Clock steps are powers of two, so that sums of them are exact.
struct BarRun {
    // Members are built in this order: the clock value and the capture must exist before the bar,
    // whose options take the capture's stream and a clock that reads `now` through `this`.
    double now = 0.0;
    Capture capture;
    TerminalBar bar;
    // Not cleared between operations, so a second `operate` on the same run appends to it.
    std::vector<float> values; // what the library sent

    // The options are taken by value and their stream and clock replaced here, so a test sets only
    // what it wants to vary.
    explicit BarRun(TerminalBar::Options options)
        : bar([&] {
              options.stream = capture.stream();
              options.clock = [this] { return now; };
              return options;
          }()) {}

    // How an operation is stopped once `stopAt` steps are done.
    enum class Stop { never, barCancel, wrapperCancel, exception };

    // One operation of `steps` equal steps, `secondsPerStep` apart. True
    // when it ran to the end.
    bool operate(int steps, double secondsPerStep, Stop stop = Stop::never, int stopAt = -1) {
        // The listener holds this flag by reference, so setting it in the loop takes effect from
        // the next notification.
        bool wrapperCancels = false;
        Callback listener{[&](const Notification &notification) -> Status {
            values.push_back(notification.value());
            // The bar gets the notification first, and the wrapper replaces its answer afterwards.
            // The bar is therefore never told of the -7 directly. The ending notification keeps
            // the bar's own status.
            const Status status = bar(notification);
            return wrapperCancels && !notification.ended() ? -7 : status;
        }};
        // Declared outside the try, so the listener is still installed when unwinding destroys
        // `work` and the library sends its final value.
        CallbackScope listening{listener};
        try {
            TrackerScope work;
            work.reportEstimate(steps);
            for (int i = 0; i < steps; ++i) {
                // The stop is armed before step `stopAt` is reported: with 42, steps 0 to 41 are
                // already counted. The default of -1 matches no step.
                if (i == stopAt && stop == Stop::barCancel) bar.requestCancel();
                if (i == stopAt && stop == Stop::wrapperCancel) wrapperCancels = true;
                if (i == stopAt && stop == Stop::exception) throw std::runtime_error("the operation failed");
                // The clock moves before the report, so a notification sees the time of the step
                // it announces.
                now += secondsPerStep;
                work.reportWork(1.0);
            }
            work.exit();
            return true;
        } catch (const Error &error) {
            // -7 is the wrapper's own status; any other Error reaching this point must carry -125,
            // the status of the bar's cancel.
            EXPECT_EQ(error.status(), stop == Stop::wrapperCancel ? -7 : -125);
        } catch (const std::runtime_error &) {
            EXPECT_EQ(stop, Stop::exception);
        }
        return false;
    }
};

TerminalBar::Options terminal(int columns) {
    TerminalBar::Options options;
    options.terminal = true;
    options.columns = columns;
    return options;
}

TerminalBar::Options pipe() {
    TerminalBar::Options options;
    options.terminal = false;
    return options;
}

TEST(TerminalBar, KeepsItsWidthWhileTheDigitsGrow) {
    for (int columns : {20, 41, 80, 133}) {
        TerminalBar::Options options = terminal(columns);
        // 1000 steps of 0.25 s take 250 s, so 400 GiB comes to 1.6 GiB/s.
        options.total = 400.0 * 1024 * 1024 * 1024; // the rate goes from B/s to GiB/s
        options.unit = "B";
        BarRun run(options);
        ASSERT_TRUE(run.operate(1000, 0.25));
        const std::vector<std::string> lines = redraws(run.capture.text());
        ASSERT_GE(lines.size(), 50u) << columns;
        // One column stays free at every width. Bytes can stand for columns because the expected
        // text is plain ASCII.
        for (const std::string &line : lines)
            EXPECT_EQ(line.size(), static_cast<std::size_t>(columns - 1)) << '"' << line << '"';
        // Narrower terminals are held to the width alone; the rate and the time left are required
        // from 80 columns, checked on a line from the middle of the run.
        if (columns >= 80) {
            EXPECT_NE(lines[lines.size() / 2].find("GiB/s"), std::string::npos) << lines[lines.size() / 2];
            EXPECT_NE(lines[lines.size() / 2].find(" left"), std::string::npos) << lines[lines.size() / 2];
        }
    }
}

TEST(TerminalBar, RedrawsAtMostTenTimesASecond) {
    BarRun run(terminal(80));
    ASSERT_TRUE(run.operate(2048, 1.0 / 1024)); // 2 s, a notification every 20 ms
    const std::size_t lines = redraws(run.capture.text()).size();
    EXPECT_LE(lines, 2u + 20u); // the start, the end, ten a second between
    EXPECT_GE(lines, 15u);
    // About 100 notifications arrive in the 2 s, far more than the 22 redraws allowed, which shows
    // that the limit is kept by the bar and not by a quiet library.
    EXPECT_GT(run.values.size(), 90u);
}

TEST(TerminalBar, EndsWithAFullBarOnALineOfItsOwn) {
    BarRun run(terminal(60));
    ASSERT_TRUE(run.operate(40, 0.125));
    const std::string text = run.capture.text();
    ASSERT_EQ(text.back(), '\n');
    // The first newline is also the last character, so the redraws before it all stayed on one
    // line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    const std::string last = redraws(text).back();
    EXPECT_EQ(last.rfind("100% [####", 0), 0u) << last;
    // An empty cell string would pass this comparison; the prefix check above rules that out.
    EXPECT_EQ(cellsOf(last), std::string(cellsOf(last).size(), '#')) << last;
    EXPECT_NE(last.find("in 0:05"), std::string::npos) << last;
    EXPECT_FALSE(run.bar.cancelled());
}

TEST(TerminalBar, WorkThatDidNotCompleteEndsAsSuchNotAtHundredPercent) {
    struct Case {
        const char *name;
        BarRun::Stop stop;
        const char *ending;
        bool cancelled;
    };
    const Case cases[] = {
        {"the bar's own cancel", BarRun::Stop::barCancel, "cancelled", true},
        {"a cancel of a callable around the bar", BarRun::Stop::wrapperCancel, "cancelled", true},
        {"an exception out of the operation", BarRun::Stop::exception, "stopped", false},
    };
    for (const Case &c : cases) {
        for (bool onTerminal : {true, false}) {
            BarRun run(onTerminal ? terminal(80) : pipe());
            EXPECT_FALSE(run.operate(100, 0.0625, c.stop, 42)) << c.name;
            // A cancel by the wrapper counts as cancelled although nobody called `requestCancel`,
            // while an exception does not.
            EXPECT_EQ(run.bar.cancelled(), c.cancelled) << c.name;
            ASSERT_FALSE(run.values.empty());
            // Because 1.0 arrives after a failure too, the value alone cannot tell the bar that
            // the work completed.
            EXPECT_EQ(run.values.back(), 1.0f) << "the library ends the unwound work with 1.0";
            const std::string text = run.capture.text();
            EXPECT_EQ(text.find("100%"), std::string::npos) << c.name << ":\n" << text;
            const std::string last = onTerminal ? redraws(text).back() : split(text, '\n').back();
            EXPECT_NE(last.find(c.ending), std::string::npos) << c.name << ": " << last;
            // Matches any percentage in the forties: 42 of 100 steps were reported before the
            // stop.
            EXPECT_NE(last.find(" 4"), std::string::npos) << c.name << ", at the fraction reached: " << last;
            EXPECT_EQ(text.back(), '\n') << c.name;
        }
    }
}

TEST(TerminalBar, PlainLinesThroughAPipe) {
    struct Case {
        const char *name;
        int steps;
        double secondsPerStep;
        std::vector<int> percents; // of the lines printed
    };
    // In the last case a step is 2% in 0.125 s. The first tenth comes at 0.625 s, too soon after
    // the start line, so the next line is at 1 s with 16%, then 32% at 2 s, up to 96% at 6 s. The
    // end at 6.25 s prints regardless of the interval.
    const Case cases[] = {
        // Steps of 2%, each one notified.
        {"tiny: a start and an end, nothing just before the end", 50, 1.0 / 8192, {0, 100}},
        {"long: at every tenth", 50, 1.0 / 4, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"fast tenths: at most one a second", 50, 1.0 / 8, {0, 16, 32, 48, 64, 80, 96, 100}},
    };
    for (const Case &c : cases) {
        BarRun run(pipe());
        ASSERT_TRUE(run.operate(c.steps, c.secondsPerStep));
        const std::string text = run.capture.text();
        EXPECT_EQ(text.find('\r'), std::string::npos) << c.name;
        std::vector<int> percents;
        for (const std::string &line : split(text, '\n')) {
            int percent = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "progress %d%%", &percent), 1) << c.name << ": " << line;
            percents.push_back(percent);
        }
        // Comparing the whole list catches extra lines as well as missing ones.
        EXPECT_EQ(percents, c.percents) << c.name << ":\n" << text;
        EXPECT_NE(split(text, '\n').back().find(", in 0:"), std::string::npos) << c.name << ":\n" << text;
    }
}

TEST(TerminalBar, EachOperationStartsAfresh) {
    BarRun run(terminal(70));
    ASSERT_TRUE(run.operate(20, 0.5));
    // The clock is not reset and runs on from 10 s to 15 s, so "in 0:05" below holds only if the
    // bar measures from the start of the second operation.
    ASSERT_TRUE(run.operate(20, 0.25)); // the callback scope starts from clear totals
    const std::vector<std::string> lines = split(run.capture.text(), '\n');
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("in 0:10"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("  0% ["), std::string::npos) << "the second starts at 0%: " << lines[1];
    EXPECT_NE(lines[1].find("in 0:05"), std::string::npos) << lines[1];
}

TEST(TerminalBar, PrintsLinesAboveItself) {
    BarRun run(terminal(40));
    // Holds a reference, so the bar that draws is the same one `printLine` is called on.
    Callback<TerminalBar &> listener{run.bar};
    CallbackScope listening{listener};
    TrackerScope work;
    work.reportEstimate(10.0);
    // A full second passes before the report, well beyond the tenth of a second between redraws,
    // so the 50% state may be drawn.
    run.now = 1.0;
    work.reportWork(5.0);
    run.bar.printLine("a message");
    work.exit();
    const std::string text = run.capture.text();
    const std::size_t message = text.find("a message\n");
    // The offsets below are counted from this position and mean nothing if the message is absent.
    ASSERT_NE(message, std::string::npos) << text;
    // Wiped first (blanks over the bar), drawn again after.
    EXPECT_EQ(text.substr(message - 41, 41), "\r" + std::string(39, ' ') + "\r") << text;
    // The message and its newline take 10 characters, so the redraw must begin right after them.
    EXPECT_EQ(text.compare(message + 10, 9, "\r 50% [##"), 0) << text;
}

TEST(TerminalBarFormat, RatesAndDurations) {
    using detail::formatDuration;
    using detail::formatRate;
    // Bytes scale by 1024, so 1536 gives 1.5 KiB and 999.9 stays in B. Other units scale by 1000,
    // except the percent sign, which takes no prefix.
    EXPECT_EQ(formatRate(0.0, "B"), "0.0 B/s");
    EXPECT_EQ(formatRate(1536.0, "B"), "1.5 KiB/s");
    EXPECT_EQ(formatRate(5.0 * 1024 * 1024, "B"), "5.0 MiB/s");
    EXPECT_EQ(formatRate(999.9, "B"), "999.9 B/s");
    EXPECT_EQ(formatRate(2500.0, "files"), "2.5 kfiles/s");
    EXPECT_EQ(formatRate(1250.0, "%"), "1250.0 %/s");
    // Seconds round to the nearest whole before they are split: 59.6 becomes 60 and so 1:00. Hours
    // appear from 3600, and a negative time shows as zero.
    EXPECT_EQ(formatDuration(0.4), "0:00");
    EXPECT_EQ(formatDuration(59.6), "1:00");
    EXPECT_EQ(formatDuration(3599.0), "59:59");
    EXPECT_EQ(formatDuration(3600.0), "1:00:00");
    EXPECT_EQ(formatDuration(-3.0), "0:00");
}

} // namespace
