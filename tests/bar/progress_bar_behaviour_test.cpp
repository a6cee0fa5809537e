// SPDX-License-Identifier: MIT
// The ready bar beyond one line per notification: the latest value and the
// steady tick drawn between notifications, one estimate for rate and time
// left, the fields a narrow terminal drops, labels, the unit, layouts, a
// late start, the end, a second bar, the stop request, fork and exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#    include <sys/wait.h>
#    include <unistd.h>
#endif

#include "bar_capture.hpp"
#include "counted_new.hpp"
#include "ostd/progress/bar.hpp"

// Counts allocations made on a thread that asks for it, to show that a
// report allocates nothing while the bar's own thread draws. Not inlined:
// GCC would otherwise see free() meet new and warn.

namespace {

using namespace ostd::progress;

using bar_capture::Capture;
using bar_capture::redraws;
using bar_capture::split;

// A bar on a capture stream and a clock the test moves.
struct ClockedBar {
    // The order of these members matters. The initialiser of bar takes a stream from capture, so
    // capture has to be constructed first, and it is destroyed after the bar. The default clock
    // reads now through this, so a ClockedBar must stay where it was built: in a copy or a moved
    // object the clock would still read the old one.
    double now = 0.0;
    Capture capture;
    TerminalBar bar;

    // The immediately called lambda completes the options before the bar sees them. The stream is
    // always replaced by the capture, while a clock already set by the caller is kept, in which
    // case changing now has no effect on the bar.
    explicit ClockedBar(TerminalBar::Options options)
        : bar([&] {
              options.stream = capture.stream();
              if (!options.clock) options.clock = [this] { return now; };
              return options;
          }()) {}
};

// Terminal mode and width are fixed here, so the tests that use this do not depend on where they
// run. A drawn line is one column narrower than columns: the tests expect 99 for 100, and 49 for
// 50.
TerminalBar::Options on(bool terminal, int columns = 100) {
    TerminalBar::Options options;
    options.terminal = terminal;
    options.columns = columns;
    return options;
}

// Seconds in "m:ss", "h:mm:ss" or "Nd hh:mm".
double durationOf(const std::string &text) {
    // The patterns are tried from the most specific to the least. "1:02:03" would also satisfy the
    // last one, as 1 min 2 s, so the three-part form must come before it. "4d 04:00" gives 4 *
    // 86400 + 4 * 3600 = 360000. Text after the match is ignored, which lets a caller pass a field
    // with a trailing space, and text that fits no pattern gives -1.
    int d = 0, a = 0, b = 0, c = 0;
    if (std::sscanf(text.c_str(), "%dd %d:%d", &d, &a, &b) == 3 && text.find('d') != std::string::npos)
        return d * 86400.0 + a * 3600.0 + b * 60.0;
    if (std::sscanf(text.c_str(), "%d:%d:%d", &a, &b, &c) == 3) return a * 3600.0 + b * 60.0 + c;
    if (std::sscanf(text.c_str(), "%d:%d", &a, &b) == 2) return a * 60.0 + b;
    return -1.0;
}

// The report at 2.01 s raises the work from 10 to 60 but comes 0.01 s after a draw, so it is only
// remembered. The tick then comes 0.1 s after that draw on a terminal, or 1.0 s after it through a
// pipe, and must show 60 % without any further report.
TEST(BarBetweenNotifications, TheLatestValueIsDrawnWithinAnInterval) {
    // A value that comes just after a redraw and then silence: the next
    // tick draws it (on a terminal) or prints its tenth (through a pipe).
    for (bool terminal : {true, false}) {
        ClockedBar run(on(terminal));
        // The order of declaration here and in the other tests sets the order of teardown: the
        // tracker goes first, then the scope, then the callback, and the bar last. The callback
        // refers to the bar, so the bar has to outlive it.
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        TrackerScope work;
        work.reportEstimate(100.0);
        run.now = 2.0;
        work.reportWork(10.0); // drawn: the interval has passed
        run.now = 2.01;
        work.reportWork(50.0); // within the interval: not yet
        // A copy taken before the tick, so that a 60 % drawn too early is told apart from the one
        // the tick must produce.
        const std::string before = run.capture.text();
        EXPECT_EQ(before.find(" 60%"), std::string::npos) << before;
        run.now = 2.0 + (terminal ? 0.1 : 1.0);
        run.bar.tick();
        const std::string after = run.capture.text();
        const std::string last = terminal ? redraws(after).back() : split(after, '\n').back();
        EXPECT_NE(last.find(" 60%"), std::string::npos) << (terminal ? "terminal: " : "pipe: ") << last;
        // The clock has not moved and the value is the same. Only the pipe is checked, because
        // there a repeated line would stay in the output, whereas on a terminal a redraw
        // overwrites the line.
        run.bar.tick(); // nothing new: no line more through a pipe
        if (!terminal) {
            EXPECT_EQ(run.capture.text(), after);
        }
        work.exit();
    }
}

// Eighths of a second are exact in binary, so each of the 32 ticks falls precisely one interval
// after the one before and none is skipped through rounding. The terminal therefore gains exactly
// 32 redraws. Through a pipe the number of lines must not change, since 50 % was printed before
// the ticks began.
TEST(BarBetweenNotifications, TheSteadyTickMovesTheElapsedTimeOnATerminalOnly) {
    for (bool terminal : {true, false}) {
        TerminalBar::Options options = on(terminal);
        options.layout = TerminalBar::kDetailedLayout;
        options.steadyTick = true; // asked for; through a pipe it stays off
        options.redrawSeconds = 0.125;
        ClockedBar run(options);
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        TrackerScope work;
        work.reportEstimate(10.0);
        run.now = 1.5;
        work.reportWork(5.0); // drawn at once: past the interval on a terminal and through a pipe
        const std::size_t before = split(run.capture.text(), terminal ? '\r' : '\n').size();
        for (int i = 0; i < 32; ++i) { // 4 s with no report
            run.now += 0.125;
            run.bar.tick();
        }
        const std::string text = run.capture.text();
        if (terminal) {
            const std::vector<std::string> lines = redraws(text);
            EXPECT_EQ(lines.size(), before + 32) << text;
            // The clock ends at 1.5 + 32 * 0.125 = 5.5 s, and the elapsed time is rounded rather
            // than cut, giving 0:06. The two spaces on each side separate this field from a time
            // left, which is followed by one space and "left".
            EXPECT_NE(lines.back().find("  0:06  "), std::string::npos) << lines.back(); // 5.5 s
        } else {
            EXPECT_EQ(split(text, '\n').size(), before) << text;
        }
        work.exit();
    }
}

// The two figures are checked against each other and against the true pace. For half an hour, one
// percent takes 18 s, so the rate reads in s/% and 900 s are left at 50 %. Nine days give 7776 s
// per percent, or 2.16 h/%, and 4.5 days left at 50 %.
TEST(BarRate, RateAndTimeLeftComeFromOneEstimateAtAnyPace) {
    // Work at an even pace, taking from seconds to weeks: mid-way the rate
    // shown and the time left agree, slow work shows the time per percent
    // (never 0.0 %/s), and long times are whole.
    struct Case {
        const char *name;
        double totalSeconds;
        const char *rateUnit; // in the rate shown
    };
    const Case cases[] = {
        {"ten seconds", 10.0, "%/s"},
        {"half an hour", 1800.0, "s/%"},
        {"one hour", 3600.0, "s/%"},
        {"eleven hours", 11 * 3600.0, "min/%"},
        {"nine days", 9 * 86400.0, "h/%"},
    };
    for (const Case &c : cases) {
        ClockedBar run(on(false));
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        {
            TrackerScope work;
            work.reportEstimate(1000.0);
            for (int i = 0; i < 500; ++i) {
                run.now += c.totalSeconds / 1000.0;
                work.reportWork(1.0);
            }
            // This is the last line printed, not necessarily one for the final report, because
            // lines through a pipe are spaced out. The percentage is therefore parsed from the
            // line itself and used below instead of an assumed 50.
            const std::string line = split(run.capture.text(), '\n').back();
            int percent = -1;
            char rateText[32] = {}, unit[16] = {}, leftText[32] = {};
            // The unit is read up to the comma and the time up to the l of "left", so a time with
            // a space in it, such as "4d 12:00", stays whole. The result counts conversions only:
            // 4 means percentage, rate, unit and time were all found.
            ASSERT_EQ(std::sscanf(line.c_str(), "progress %d%%: %31s %15[^,], %31[^l]left", &percent, rateText, unit,
                                  leftText),
                      4)
                << c.name << ": " << line;
            EXPECT_STREQ(unit, c.rateUnit) << c.name << ": " << line;
            const double rate = std::atof(rateText);
            ASSERT_GT(rate, 0.0) << c.name << ": " << line;
            const std::string u = unit;
            // Turns each form of the rate back into percent per second. The slow units are times
            // per percent, so they are inverted: 2.0 min/% becomes 1 / 120. The last branch takes
            // whatever is left as h/%, which holds because the unit was compared with the expected
            // one above.
            const double percentPerSecond = u == "%/s"   ? rate
                                            : u == "s/%" ? 1.0 / rate
                                            : u == "min/%" ? 1.0 / (60.0 * rate)
                                                           : 1.0 / (3600.0 * rate);
            const double left = durationOf(leftText);
            const double remaining = (100.0 - percent) / percentPerSecond;
            // This compares the line with itself: the time left must follow from the rate on the
            // same line. The next check compares it with the real duration, so that a rate and a
            // time that are wrong together still fail. The ten percent allows for the rounding of
            // the printed figures.
            EXPECT_NEAR(left, remaining, 0.1 * remaining) << c.name << ": " << line;
            EXPECT_NEAR(left, c.totalSeconds * (100 - percent) / 100.0, 0.1 * left) << c.name << ": " << line;
            work.exit();
        }
    }
}

TEST(BarRate, FormatsSlowRatesAndLongTimesWhole) {
    using detail::formatDuration;
    using detail::formatRate;
    struct RateCase {
        double perSecond;
        const char *unit;
        const char *shown;
    };
    // A rate below one per second is inverted and then scaled: 1/120 per second is 120 s each,
    // shown as 2.0 min. A rate of zero cannot be inverted and keeps the per-second form. Bytes
    // scale by 1024 up to PiB, while other units are printed as given.
    const RateCase rates[] = {
        {0.5, "%", "2.0 s/%"},       {1.0 / 120, "%", "2.0 min/%"}, {1.0 / 7200, "%", "2.0 h/%"},
        {0.25, "B", "4.0 s/B"},      {2.0, "files", "2.0 files/s"}, {3.0 * 1024 * 1024 * 1024 * 1024 * 1024, "B", "3.0 PiB/s"},
        {0.5, "", "2.0 s/"},         {0.0, "%", "0.0 %/s"},
    };
    for (const RateCase &r : rates)
        EXPECT_EQ(formatRate(r.perSecond, r.unit), r.shown) << r.perSecond << ' ' << r.unit;
    struct DurationCase {
        double seconds;
        const char *shown;
    };
    // Hours run up to 99:59:59; from 100 h the form changes to days, hours and minutes, so 100 h
    // is 4 days and 4 h. The seconds are dropped there: 30 days plus 3661 s ends in 01:01. The
    // result for 1e300 equals 9e15 s, which shows that huge values are capped before the
    // conversion to integers, and NaN counts as zero.
    const DurationCase durations[] = {
        {36000.0, "10:00:00"},          {99 * 3600.0 + 59 * 60 + 59, "99:59:59"}, {100 * 3600.0, "4d 04:00"},
        {30 * 86400.0 + 3661, "30d 01:01"}, {1e300, "104166666666d 16:00"},   {std::nan(""), "0:00"},
    };
    for (const DurationCase &d : durations)
        EXPECT_EQ(formatDuration(d.seconds), d.shown) << d.seconds;
    // Both amounts share the unit chosen for the total, which is why 512 bytes of 3 MiB read 0.0
    // rather than 512 B. Without a unit the amounts are plain whole numbers.
    EXPECT_EQ(detail::formatCount(1.5 * 1024 * 1024, 3.0 * 1024 * 1024, "B"), "1.5/3.0 MiB");
    EXPECT_EQ(detail::formatCount(512.0, 3.0 * 1024 * 1024, "B"), "0.0/3.0 MiB");
    EXPECT_EQ(detail::formatCount(7.0, 12.0, ""), "7/12");
}

TEST(BarLayout, ANarrowTerminalDropsFieldsInTheDocumentedOrder) {
    // kDropOrder: count, elapsed, rate, left, label; the percentage and the
    // bar stay. Each width shows the fields still in.
    struct Case {
        int columns;
        bool count, elapsed, rate, left, label;
    };
    // From one row to the next at least one more field disappears and none comes back. The step
    // from 60 to 30 columns removes just the time left, and at 20 the label goes too.
    const Case cases[] = {
        {100, true, true, true, true, true},    {80, false, true, true, true, true},
        {70, false, false, true, true, true},   {60, false, false, false, true, true},
        {30, false, false, false, false, true}, {20, false, false, false, false, false},
    };
    // The total of 3 MiB is separate from the tracker's estimate of 100, so 40 units of work show
    // as 40 % of the total: 1.2 MiB. After 4 s that makes about 307 KiB/s and 6 s left.
    for (const Case &c : cases) {
        TerminalBar::Options options = on(true, c.columns);
        options.layout = TerminalBar::kDetailedLayout;
        options.total = 3.0 * 1024 * 1024;
        options.unit = "B";
        ClockedBar run(options);
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        TrackerScope work{"the-label"};
        work.reportEstimate(100.0);
        run.now = 4.0;
        work.reportWork(40.0);
        const std::string line = redraws(run.capture.text()).back();
        // Finding the text with rfind from position 0 is a test of how the line starts: the
        // percentage comes first at each width, padded to three digits.
        EXPECT_EQ(line.rfind(" 40% [", 0), 0u) << c.columns << ": " << line;
        // The line must fill the width exactly, less one column. Space freed by a dropped field
        // has to go to the bar or the label, not be left blank at the end as a shorter line.
        EXPECT_EQ(bar_capture::displayColumns(line), c.columns - 1) << line;
        EXPECT_EQ(line.find("1.2/3.0 MiB") != std::string::npos, c.count) << c.columns << ": " << line;
        EXPECT_EQ(line.find("  0:04  ") != std::string::npos, c.elapsed) << c.columns << ": " << line;
        EXPECT_EQ(line.find("iB/s") != std::string::npos, c.rate) << c.columns << ": " << line;
        EXPECT_EQ(line.find(" left") != std::string::npos, c.left) << c.columns << ": " << line;
        EXPECT_EQ(line.find("the-label") != std::string::npos, c.label) << c.columns << ": " << line;
        // The first bracket pair encloses the cells of the bar. At 20 columns the line has 19, of
        // which " 40% " and the two brackets take 7, so 12 cells remain.
        const std::size_t open = line.find('['), close = line.find(']');
        EXPECT_GE(close - open - 1, 10u) << "the bar keeps ten cells: " << line;
        work.exit();
    }
}

// Text outside the braces is copied as it stands, so the angle brackets surround the label. The
// two spaces before 25% are the one in the layout and the padding of the percentage. The whole
// line still comes to 60 - 1 = 59 columns.
TEST(BarLayout, ALayoutOfOnesOwnAndItsMistakes) {
    TerminalBar::Options options = on(true, 60);
    options.layout = "<{label}> {percent} {bar}";
    ClockedBar run(options);
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    {
        TrackerScope work{"job"};
        work.reportEstimate(4.0);
        run.now = 1.0;
        work.reportWork(1.0);
        const std::string line = redraws(run.capture.text()).back();
        EXPECT_EQ(line.rfind("<job", 0), 0u) << line;
        EXPECT_NE(line.find(">  25% ["), std::string::npos) << line;
        EXPECT_EQ(line.back(), ']') << line;
        EXPECT_EQ(line.size(), 59u) << line;
        work.exit();
    }
    // An unknown field, a brace that is not closed and an empty name are all refused by the
    // constructor, so a mistake in a layout appears before any work starts.
    for (const char *wrong : {"{percent} {nonsense}", "{percent", "{}"}) {
        TerminalBar::Options bad;
        bad.layout = wrong;
        EXPECT_THROW(TerminalBar{bad}, std::invalid_argument) << wrong;
    }
}

TEST(BarLabel, ThePathOrOneLabelAsChosen) {
    struct Case {
        TerminalBar::Labels labels;
        const char *suffix;
    };
    // The tracker's own label is the outermost and main.c the innermost. With no labels the line
    // has to end at the time left, without even the " - " that introduces a label through a pipe.
    const Case cases[] = {
        {TerminalBar::Labels::path, " - copying > src > main.c"},
        {TerminalBar::Labels::innermost, " - main.c"},
        {TerminalBar::Labels::outermost, " - copying"},
        {TerminalBar::Labels::none, "left"},
    };
    for (const Case &c : cases) {
        TerminalBar::Options options = on(false);
        options.labels = c.labels;
        ClockedBar run(options);
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        TrackerScope work{"copying"};
        work.reportEstimate(10.0);
        const LabelScope folder{"src"};
        const LabelScope file{"main.c"};
        run.now = 2.0;
        work.reportWork(5.0);
        const std::string line = split(run.capture.text(), '\n').back();
        EXPECT_EQ(line.substr(line.size() - std::string(c.suffix).size()), c.suffix) << line;
        work.exit();
    }
    // On a terminal a long path is cut in the middle: outermost and innermost show.
    TerminalBar::Options options = on(true, 120);
    // Here the bar is on a terminal, where the width limits the label. The three names and their
    // separators take more than 60 columns beside the other fields, so something has to go, and
    // the long middle name is what may be lost.
    ClockedBar run(options);
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    TrackerScope work{"archiving"};
    work.reportEstimate(10.0);
    const LabelScope step{"compressing the third of many volumes"};
    const LabelScope file{"photo-0042.jpg"};
    run.now = 2.0;
    work.reportWork(5.0);
    const std::string line = redraws(run.capture.text()).back();
    EXPECT_NE(line.find("  archiving > "), std::string::npos) << line;
    EXPECT_NE(line.find("...") , std::string::npos) << line;
    EXPECT_NE(line.find("photo-0042.jpg"), std::string::npos) << line;
    work.exit();
}

// Two limits are checked at once. Of 30 levels the first two and the last ten are kept, levels 0,
// 1 and 20 to 29, with "..." for the 18 between. The last name has 304 characters and loses its
// own middle, so that its ending still shows.
TEST(BarLabel, DeepAndLongPathsAreCopiedWithoutTheirMiddle) {
    TerminalBar::Options options = on(false);
    ClockedBar run(options);
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    TrackerScope work;
    work.reportEstimate(10.0);
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i)
        names.push_back("level" + std::to_string(i));
    names.back() = std::string(300, 'x') + ".end";
    // The vector gets its full size at once and each scope is built in place, so no scope is moved
    // after it has been opened. The loop opens them from the outermost to the innermost.
    std::vector<std::optional<LabelScope>> scopes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        scopes[i].emplace(names[i]);
    run.now = 2.0;
    work.reportWork(5.0);
    const std::string line = split(run.capture.text(), '\n').back();
    EXPECT_NE(line.find(" - level0 > level1 > ... > level20 > "), std::string::npos) << line;
    EXPECT_NE(line.find("xxx...xxx"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 4), ".end") << line;
    // Scopes are closed from the innermost outwards, as nested blocks would do. Leaving this to
    // the vector would not do, since it promises no such order of destruction.
    for (std::size_t i = names.size(); i-- > 0;)
        scopes[i].reset();
    work.exit();
}

TEST(BarUnit, TheTotalComesFromTheOperationsEstimate) {
    // A unit and no total: the tracker's estimate and work done are the
    // amounts, so the caller need not know the total.
    TerminalBar::Options options = on(false);
    options.unit = "B";
    options.layout = TerminalBar::kDetailedLayout;
    ClockedBar run(options);
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    // In the estimating pass the block only announces 3 MiB and returns, so the clock moves with
    // real work alone. Three steps of 512 KiB in 3 s make 1.5 MiB at 512 KiB/s, and the other 1.5
    // MiB would take 3 s more.
    twoPass([&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(3.0 * 1024 * 1024);
            return;
        }
        for (int i = 0; i < 3; ++i) {
            run.now += 1.0;
            block.reportWork(512.0 * 1024);
        }
    });
    const std::vector<std::string> lines = split(run.capture.text(), '\n');
    ASSERT_GE(lines.size(), 2u);
    // The block does half of what it announced, so the end of the work may print a later line. The
    // line for 50 % is therefore looked for among all of them.
    bool sawHalf = false;
    for (const std::string &line : lines)
        sawHalf = sawHalf || line.find("progress  50%: 1.5/3.0 MiB, 512.0 KiB/s, 0:03 left") != std::string::npos;
    EXPECT_TRUE(sawHalf) << run.capture.text();
}

// Three steps end at 0.375 s, before the delay of 0.5 s, and then even the end of the work must
// print nothing. Sixteen steps last 2 s and pass it.
TEST(BarStart, NothingShowsBeforeTheDelayAndAShortJobShowsNothing) {
    struct Case {
        const char *name;
        bool terminal;
        int steps; // an eighth of a second each
        bool anything;
    };
    const Case cases[] = {
        {"0.375 s on a terminal", true, 3, false},
        {"0.375 s through a pipe", false, 3, false},
        {"2 s on a terminal", true, 16, true},
        {"2 s through a pipe", false, 16, true},
    };
    for (const Case &c : cases) {
        TerminalBar::Options options = on(c.terminal);
        options.showAfterSeconds = 0.5;
        options.layout = TerminalBar::kDetailedLayout;
        ClockedBar run(options);
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        {
            TrackerScope work;
            work.reportEstimate(c.steps);
            for (int i = 0; i < c.steps; ++i) {
                run.now += 0.125;
                work.reportWork(1.0);
            }
            work.exit();
        }
        const std::string text = run.capture.text();
        EXPECT_EQ(!text.empty(), c.anything) << c.name << ": " << text;
        if (c.anything && c.terminal) {
            // The elapsed time counts from the start of the work, not from the moment the bar
            // appears. The first redraw comes at 0.5 s or later, which is rounded up to at least
            // 0:01.
            EXPECT_EQ(redraws(text).front().find("  0:00  "), std::string::npos) << c.name << ": " << text;
        }
        if (c.anything && !c.terminal) {
            EXPECT_EQ(text.find("progress   0%"), std::string::npos) << c.name << ": " << text;
        }
    }
}

// On 50 columns a drawn line is 49 wide. Clearing must therefore end with a carriage return, 49
// spaces and another return, 51 characters, leaving the cursor at the start of a blank line. No
// newline may appear in that case, as it would leave an empty row behind.
TEST(BarEnd, ClearedOrLeft) {
    for (TerminalBar::AtEnd atEnd : {TerminalBar::AtEnd::leave, TerminalBar::AtEnd::clear}) {
        TerminalBar::Options options = on(true, 50);
        options.atEnd = atEnd;
        ClockedBar run(options);
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        {
            TrackerScope work;
            work.reportEstimate(4.0);
            for (int i = 0; i < 4; ++i) {
                run.now += 0.5;
                work.reportWork(1.0);
            }
            work.exit();
        }
        const std::string text = run.capture.text();
        if (atEnd == TerminalBar::AtEnd::leave) {
            EXPECT_EQ(text.back(), '\n');
            EXPECT_NE(redraws(text).back().find("100% ["), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            EXPECT_EQ(text.substr(text.size() - 51), "\r" + std::string(49, ' ') + "\r") << text;
        }
    }
}

// Both bars are built on one stream without complaint; the refusal comes when the second one is
// notified while work under the first is still running. Each thread is joined at once, so the two
// take turns and refusal can be read without a lock.
TEST(BarMisuse, ASecondBarOnTheSameTerminalIsRefused) {
    Capture capture;
    TerminalBar::Options options;
    options.stream = capture.stream();
    options.terminal = true;
    options.background = false;
    TerminalBar first(options);
    TerminalBar second(options);
    Callback<TerminalBar &> firstCallback{first};
    CallbackScope listening{firstCallback};
    TrackerScope work;
    work.reportEstimate(2.0);
    work.reportWork(1.0);
    std::string refusal;
    std::thread([&] {
        Callback<TerminalBar &> secondCallback{second};
        CallbackScope theirs{secondCallback};
        // The tracker is constructed inside the try block, so the refusal is caught whether it
        // comes from the start of the work or from the first report.
        try {
            TrackerScope other;
            other.reportWork(1.0);
        } catch (const std::logic_error &error) {
            refusal = error.what();
        }
    }).join();
    EXPECT_NE(refusal.find("another bar is drawing on this terminal"), std::string::npos) << refusal;
    work.reportWork(1.0);
    // Ending the work is what gives up the terminal. The objects named first, listening and work
    // are all still alive when the second bar draws below.
    work.exit();
    // Once the first is done, the second may draw.
    std::thread([&] {
        Callback<TerminalBar &> secondCallback{second};
        CallbackScope theirs{secondCallback};
        TrackerScope other;
        other.reportWork(1.0);
        other.exit();
    }).join();
    EXPECT_NE(capture.text().find("100% ["), std::string::npos);
}

// The clock serves as a hook into the bar. The third time the first thread reads it, that thread
// announces itself and sleeps there; the second thread waits for this, reports, notes the refusal
// and then lets the first go on. If the bar read its clock fewer than three times on the first
// thread, the second would wait for ever.
TEST(BarMisuse, NotifiedOnTwoThreadsAtOnceIsRefused) {
    // The first thread's notification waits inside the bar (in its clock)
    // while the second's comes.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, released = false;
    const std::thread::id first = std::this_thread::get_id();
    Capture capture;
    TerminalBar::Options options;
    options.stream = capture.stream();
    options.terminal = false;
    std::atomic<int> calls{0};
    options.clock = [&] {
        // The thread is compared first, so reads by other threads are neither counted nor held up.
        // Only the read that finds a count of 2 stops; earlier and later ones return at once.
        if (std::this_thread::get_id() == first && calls.fetch_add(1) == 2) {
            std::unique_lock<std::mutex> lock(mutex);
            inside = true;
            changed.notify_all();
            // Waiting releases the mutex, which lets the second thread see inside and later set
            // released. The condition is tested again at each wake-up, so a spurious one does no
            // harm.
            changed.wait(lock, [&] { return released; });
        }
        return 0.0;
    };
    TerminalBar bar(options);
    std::string refusal;
    std::thread second([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return inside; });
        }
        Callback<TerminalBar &> callback{bar};
        CallbackScope listening{callback};
        try {
            TrackerScope other;
            other.reportWork(1.0);
        } catch (const std::logic_error &error) {
            refusal = error.what();
        }
        // Reached with or without a refusal. If this were skipped when no exception came, the
        // first thread would stay asleep in the clock and the test would hang instead of failing.
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    });
    {
        Callback<TerminalBar &> callback{bar};
        CallbackScope listening{callback};
        TrackerScope work;
        work.reportEstimate(4.0);
        work.reportWork(1.0);
        work.reportWork(1.0);
        work.exit();
    }
    // The join comes before refusal is read, since the other thread writes it without holding the
    // mutex.
    second.join();
    EXPECT_NE(refusal.find("notified on two threads at once"), std::string::npos) << refusal;
}

// A stop can be asked of the bar or of the callback around it, and both must have the same effect.
// The request comes after 4 of 10 steps. The work must then end in an Error carrying the chosen
// status, and the last line must say so without claiming 100 %.
TEST(BarStop, TheCallbackWrappingTheBarSharesItsStopRequest) {
    struct Case {
        const char *name;
        bool throughCallback;
        Status status;
    };
    const Case cases[] = {
        {"the bar's requestCancel", false, kStatusCancelled},
        {"the Callback's requestStop", true, kStatusCancelled},
        {"the Callback's requestStop with a status", true, -9},
    };
    for (const Case &c : cases) {
        ClockedBar run(on(false));
        Callback<TerminalBar &> callback{run.bar};
        // The addresses are compared, because equal states would not be enough: it has to be one
        // object, so that a request made on either side is seen by both.
        EXPECT_EQ(&callback.stopSource(), &run.bar.stopSource()) << c.name;
        CallbackScope listening{callback};
        Status thrown = 0;
        try {
            TrackerScope work;
            work.reportEstimate(10.0);
            for (int i = 0; i < 10; ++i) {
                if (i == 4) {
                    if (c.throughCallback) {
                        callback.requestStop(c.status);
                    } else {
                        run.bar.requestCancel();
                    }
                }
                run.now += 1.0;
                work.reportWork(1.0);
            }
            work.exit();
        } catch (const Error &error) {
            thrown = error.status();
        }
        EXPECT_EQ(thrown, c.status) << c.name;
        EXPECT_TRUE(run.bar.cancelled()) << c.name;
        EXPECT_TRUE(callback.stopSource().requested()) << c.name;
        const std::string last = split(run.capture.text(), '\n').back();
        EXPECT_NE(last.find("cancelled"), std::string::npos) << c.name << ": " << last;
        EXPECT_EQ(last.find("100%"), std::string::npos) << c.name << ": " << last;
    }
}

// Anything that may allocate once is done before the counter is read: the first report, the copy
// of the outer label and the construction of both names. The 100000 reports stay well below the
// estimate of 200000, so the work is still in progress when the counter is compared.
TEST(BarThread, AReportAllocatesNothingWhileTheBarsThreadDraws) {
    Capture capture;
    TerminalBar::Options options;
    options.stream = capture.stream();
    options.terminal = true;
    options.columns = 80;
    options.redrawSeconds = 0.001; // the thread draws all the while
    TerminalBar bar(options);
    Callback<TerminalBar &> callback{bar};
    CallbackScope listening{callback};
    TrackerScope work;
    work.reportEstimate(200000.0);
    const LabelScope labelled{"a label"};
    work.reportWork(1.0); // the label copied once
    const std::string names[] = {"first file", "second file"};
    const long before = t_allocations; // this thread's: the bar's own thread allocates as it draws
    for (int i = 0; i < 100; ++i) {
        const LabelScope file{names[i % 2]}; // a new path to copy, every thousand reports
        for (int j = 0; j < 1000; ++j)
            work.reportWork(1.0);
    }
    EXPECT_EQ(t_allocations, before);
    // Gives the bar's own thread time for several redraws at its interval of 1 ms, so that the
    // last check shows it really was drawing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    work.exit();
    EXPECT_GE(redraws(capture.text()).size(), 3u);
}

#ifndef _WIN32 // no fork
TEST(BarThread, AForkedChildDrawsItselfAndEnds) {
    // The bar's thread draws all the while, so that some forks come while
    // it holds the bar's locks: the child, which has no such thread, goes on
    // drawing itself and ends.
#    if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own allocator does not survive a fork from several
    // threads: the child can hang in its first malloc, inside the runtime
    // (glibc's malloc, which the test is about, holds its locks over fork).
    GTEST_SKIP() << "ThreadSanitizer's allocator can hang a child forked from threads";
#    endif
    Capture capture;
    TerminalBar::Options options;
    options.stream = capture.stream();
    options.terminal = true;
    options.columns = 60;
    options.redrawSeconds = 0.0002;
    TerminalBar bar(options);
    Callback<TerminalBar &> callback{bar};
    CallbackScope listening{callback};
    TrackerScope work;
    work.reportEstimate(1000.0);
    const LabelScope labelled{"forking"};
    for (int round = 0; round < 20; ++round) {
        work.reportWork(1.0);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // The pause of 300 microseconds is longer than the redraw interval of 200, so the bar's
        // thread is likely to be busy around the fork. Where exactly it is caught is a matter of
        // chance, hence the 20 rounds.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20); // a hang ends the child with SIGALRM
            for (int i = 0; i < 15; ++i) {
                work.reportWork(1.0);
                bar.printLine("from the child");
            }
            work.exit();
            // Leaves without running destructors or exit handlers. The child has copies of the bar
            // and of the test framework's state, and these must not be torn down or reported a
            // second time.
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by the alarm did not exit normally, so a hang fails here with its round
        // and status instead of blocking the whole run.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
    work.exit();
}

#endif

// std::exit destroys static objects but does not unwind the stack, so the bar goes while the
// callback, its scope and the tracker still exist and its thread may be drawing. Exit code 3 must
// come through; a crash or an abort would give another result. The DeathTest ending makes the
// framework run this suite before the others.
TEST(BarThreadDeathTest, ExitDuringTheWorkEndsTheProcessCleanly) {
    EXPECT_EXIT(
        {
            TerminalBar::Options options;
            options.stream = stderr;
            options.terminal = true;
            options.columns = 60;
            options.redrawSeconds = 0.001;
            static TerminalBar bar(options); // destroyed at exit, while the work still runs
            Callback<TerminalBar &> callback{bar};
            CallbackScope listening{callback};
            TrackerScope work;
            work.reportEstimate(10.0);
            work.reportWork(5.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
}

} // namespace

namespace {

// Control bytes arrive by three ways, the unit, the layout and the label, and none may reach the
// output. The intervals are unusable in two cases, yet the bar must still draw. A tick follows
// each report, so both ways of drawing are tried.
TEST(BarMisuse, OddOptionsDrawNoControlAndNoWiderLine) {
    struct Case {
        const char *name;
        int columns;
        double redrawSeconds;
        const char *unit;
        const char *layout;
    };
    const Case cases[] = {
        {"intervals that are no number", 80, std::nan(""), "B", ""},
        {"a negative interval", 80, -1.0, "", ""},
        {"a unit with an escape", 80, 0.1, "\x1b[31mB", TerminalBar::kDetailedLayout},
        {"one column", 1, 0.1, "", ""},
        {"two bars and text with a bell", 50, 0.1, "", "{bar}\a{bar} {label}"},
        {"a very wide terminal", 2000, 0.1, "files", TerminalBar::kDetailedLayout},
    };
    for (const Case &c : cases) {
        TerminalBar::Options options = on(true, c.columns);
        options.redrawSeconds = c.redrawSeconds;
        options.lineSeconds = c.redrawSeconds;
        options.unit = c.unit;
        options.layout = c.layout;
        ClockedBar run(options);
        Callback<TerminalBar &> callback{run.bar};
        CallbackScope listening{callback};
        {
            TrackerScope work{"label \x1b[2J"};
            work.reportEstimate(20.0);
            for (int i = 0; i < 20; ++i) {
                run.now += 0.25;
                work.reportWork(1.0);
                run.bar.tick();
            }
            work.exit();
        }
        const std::string text = run.capture.text();
        // Read as unsigned, so that the bytes of UTF-8 characters from 0x80 up do not turn
        // negative and fail the comparison.
        for (unsigned char byte : text)
            EXPECT_TRUE(byte >= 0x20 || byte == '\r' || byte == '\n') << c.name << ": byte " << int(byte);
        const std::vector<std::string> lines = redraws(text);
        EXPECT_GE(lines.size(), 3u) << c.name;
        // The usual limit is one column less than the terminal, which would be zero on a terminal
        // of one column. There a line may still take one.
        for (const std::string &line : lines)
            EXPECT_LE(bar_capture::displayColumns(line), std::max(1, c.columns - 1)) << c.name << ": " << line;
    }
}

} // namespace

namespace {

// The half-second steps exceed the redraw interval, so each report would be drawn if the bar were
// not held. The clear comes after 50 %, so 75 % must be missing, while the end of the work is
// drawn all the same.
TEST(BarEnd, AClearHoldsTheBarUntilRedrawOrTheNextWork) {
    TerminalBar::Options options = on(true, 40);
    ClockedBar run(options);
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    const auto operate = [&](bool clearHalfway) {
        TrackerScope work;
        work.reportEstimate(4.0);
        for (int i = 0; i < 4; ++i) {
            if (clearHalfway && i == 2) run.bar.clear();
            run.now += 0.5;
            work.reportWork(1.0);
        }
        work.exit();
    };
    operate(true);
    const std::string first = run.capture.text();
    EXPECT_EQ(first.find(" 75%"), std::string::npos) << "drawn while held: " << first;
    EXPECT_NE(first.find("100% ["), std::string::npos) << "the end is drawn: " << first;
    // The same bar and callback are used again, to show that the hold ends with the work in which
    // it was set. Only the text added since the first run is examined.
    operate(false);
    const std::string second = run.capture.text().substr(first.size());
    EXPECT_GE(redraws(second).size(), 4u) << "the next work is drawn: " << second;
}

} // namespace

#ifdef _WIN32
namespace {

TEST(BarWindows, TheWidthIsTheConsoleWindows) {
    // The console's window, not COLUMNS, gives the width.
    _putenv_s("COLUMNS", "211");
    AllocConsole(); // fails when the process has one: that one serves
    // Opened by name, so that the console is reached even when standard output is redirected. Read
    // access is needed too, because the query of the screen buffer below requires it.
    HANDLE console = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info))
        GTEST_SKIP() << "no console to measure here";
    // Both edges are inclusive, hence the added one: 0 to 79 is 80 columns. The window is measured
    // rather than the buffer, which can be wider than what is visible.
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    // Ownership passes from the handle to the descriptor and from there to the stream, so the
    // fclose below closes all three and the handle must not be closed separately.
    std::FILE *stream = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(console), 0), "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(detail::terminalColumns(stream), width);
    // Makes sure the check above means something: in a window of exactly 211 columns, a width
    // taken from the variable would pass as well.
    EXPECT_NE(width, 211);
    std::fclose(stream);
    _putenv_s("COLUMNS", "");
}

} // namespace
#endif
