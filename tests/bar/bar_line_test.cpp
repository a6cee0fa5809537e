// SPDX-License-Identifier: MIT
// The bar's line as a pure function of what it shows: snapshots against the
// lines they make, every terminal width from 5 to 200, the rate's form at
// its boundaries; and the same mends seen through a running bar.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bar_capture.hpp"
#include "ostd/progress/bar.hpp"
#include "ostd/progress/detail/bar_line.hpp"

namespace {

using namespace ostd::progress;
using detail::BarEnd;
using detail::BarLayout;
using detail::BarLineState;
using detail::BarSnapshot;

const BarLayout &defaultLayout() {
    static const BarLayout layout = BarLayout::parse(TerminalBar::kDefaultLayout);
    return layout;
}
const BarLayout &detailedLayout() {
    static const BarLayout layout = BarLayout::parse(TerminalBar::kDetailedLayout);
    return layout;
}

// 42 % of work of no unit, at 1 %/s, 58 s left, under a path of labels.
BarSnapshot copying(int columns) {
    BarSnapshot shot;
    shot.value = 0.42f;
    shot.elapsed = 42.0;
    shot.rate = 0.01;
    shot.left = 58.0;
    shot.label = "copying > src/main.c";
    shot.columns = columns;
    return shot;
}
// A quarter of 4 MiB at 256 KiB/s.
BarSnapshot bytes(int columns) {
    BarSnapshot shot;
    shot.value = 0.25f;
    shot.total = 4.0 * 1024 * 1024;
    shot.unit = "B";
    shot.elapsed = 4.0;
    shot.rate = 0.0625;
    shot.left = 12.0;
    shot.columns = columns;
    return shot;
}
// 1234 items of work of no known size.
BarSnapshot counting(int columns) {
    BarSnapshot shot;
    shot.noEstimate = true;
    shot.value = 0.9999f;
    shot.done = 1234.0;
    shot.elapsed = 65.0;
    shot.rate = 19.0;
    shot.label = "scan";
    shot.columns = columns;
    return shot;
}
BarSnapshot ended(BarSnapshot shot, BarEnd end) {
    shot.end = end;
    if (end == BarEnd::completed) shot.value = 1.0f;
    shot.elapsed = 100.0;
    return shot;
}

std::string line(const BarSnapshot &shot, const BarLayout &layout = defaultLayout()) {
    BarLineState state;
    return detail::composeTerminalLine(shot, layout, state);
}
std::string plain(const BarSnapshot &shot, const BarLayout &layout = defaultLayout()) {
    BarLineState state;
    return detail::composePlainLine(shot, layout, state);
}

TEST(BarLine, SnapshotsMakeTheseLines) {
    struct Case {
        const char *name;
        BarSnapshot shot;
        const BarLayout *layout;
        std::string expected;
    };
    const Case cases[] = {
        {"80 columns", copying(80), &defaultLayout(),
         " 42% [########............]      1.0 %/s  0:58 left  copying > src/main.c      "},
        {"40 columns: the label cut in the middle, the rate and the time left gone", copying(40), &defaultLayout(),
         " 42% [#######..........]  copyi...ain.c"},
        {"12 columns: the bar keeps what is left", copying(12), &defaultLayout(), " 42% [#...]"},
        {"8 columns: no cell left for the bar", copying(8), &defaultLayout(), " 42%   "},
        {"5 columns: the percentage fits", copying(5), &defaultLayout(), " 42%"},
        {"4 columns: the percentage without its blank", copying(4), &defaultLayout(), "42%"},
        {"the count and the elapsed time", bytes(100), &detailedLayout(),
         " 25% [############.....................................] 1.0/4.0 MiB   256.0 KiB/s  0:04  0:12 left"},
        {"no estimate: a spinner and the count", counting(40), &defaultLayout(),
         "  |  1234                 scan         "},
        {"no estimate at 5 columns: the spinner", counting(5), &defaultLayout(), "  | "},
        {"cancelled", ended(copying(60), BarEnd::cancelled), &defaultLayout(),
         " 42% [########............]  cancelled  copying ...c/main.c"},
        {"complete", ended(copying(60), BarEnd::completed), &defaultLayout(),
         "100% [####################]  in 1:40    copying ...c/main.c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(line(c.shot, *c.layout), c.expected) << c.name;

    struct PlainCase {
        BarSnapshot shot;
        const BarLayout *layout;
        std::string expected;
    };
    const PlainCase plains[] = {
        {copying(0), &defaultLayout(), "progress  42%: 1.0 %/s, 0:58 left - copying > src/main.c"},
        {bytes(0), &detailedLayout(), "progress  25%: 1.0/4.0 MiB, 256.0 KiB/s, 0:12 left"},
        {counting(0), &defaultLayout(), "progress: 1234 done: 19.0 /s, 1:05 - scan"},
        {ended(copying(0), BarEnd::cancelled), &defaultLayout(),
         "progress  42%: cancelled after 1:40 - copying > src/main.c"},
        {ended(copying(0), BarEnd::stopped), &defaultLayout(),
         "progress  42%: stopped after 1:40 - copying > src/main.c"},
        {ended(counting(0), BarEnd::completed), &defaultLayout(), "progress: 1234 done in 1:40 - scan"},
    };
    for (const PlainCase &c : plains)
        EXPECT_EQ(plain(c.shot, *c.layout), c.expected);
}

// Every width a terminal may have: the line fills it less one column,
// never more; the percentage shows wherever its four columns fit; a bar
// shown is whole, its brackets and cells.
TEST(BarLine, EveryWidthFromFiveToTwoHundredIsFilledExactly) {
    const BarLayout custom = BarLayout::parse("<{label}> {percent} {bar}");
    struct Kind {
        const char *name;
        BarSnapshot (*make)(int);
        const BarLayout *layout;
        const char *percent;
    };
    const Kind kinds[] = {
        {"labelled", copying, &defaultLayout(), "42%"},
        {"bytes, detailed", bytes, &detailedLayout(), "25%"},
        {"no estimate", counting, &defaultLayout(), nullptr},
        {"a literal of its own", copying, &custom, nullptr},
        {"wide label",
         [](int columns) {
             BarSnapshot shot = copying(columns);
             shot.label = "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0\xf0\x9f\x98\x80-e\xcc\x81.txt";
             return shot;
         },
         &defaultLayout(), "42%"},
    };
    for (const Kind &kind : kinds) {
        for (int columns = 5; columns <= 200; ++columns) {
            for (const BarEnd end : {BarEnd::running, BarEnd::cancelled}) {
                const BarSnapshot shot = end == BarEnd::running ? kind.make(columns) : ended(kind.make(columns), end);
                const std::string text = line(shot, *kind.layout);
                ASSERT_EQ(bar_capture::displayColumns(text), columns - 1)
                    << kind.name << " at " << columns << ": \"" << text << '"';
                if (kind.percent != nullptr) {
                    EXPECT_NE(text.find(kind.percent), std::string::npos)
                        << kind.name << " at " << columns << ": " << text;
                }
                const std::size_t open = text.find('[');
                if (open != std::string::npos && kind.layout != &custom) {
                    const std::size_t close = text.find(']', open);
                    ASSERT_NE(close, std::string::npos) << kind.name << " at " << columns << ": " << text;
                    EXPECT_GE(close - open, 2u) << "a bar of no cell: " << text;
                    EXPECT_EQ(text.find_first_not_of("#.", open + 1), close) << text;
                }
            }
        }
    }
}

// The fields keep the widest they have been, so the line holds still when
// a number grows shorter; a fresh state starts narrow again.
TEST(BarLine, FieldsHoldTheirWidthWithinAWork) {
    BarLineState state;
    BarSnapshot shot = bytes(120);
    shot.left = 7200.0; // "2:00:00 left"
    const std::string longer = detail::composeTerminalLine(shot, detailedLayout(), state);
    shot.left = 5.0; // "0:05 left"
    const std::string shorter = detail::composeTerminalLine(shot, detailedLayout(), state);
    EXPECT_EQ(longer.find('['), shorter.find('['));
    EXPECT_EQ(longer.find(']'), shorter.find(']')) << longer << '\n' << shorter;
    EXPECT_EQ(longer.find("2:00:00 left"), shorter.find("0:05 left")) << "the time left stays left-aligned";
    BarLineState fresh;
    EXPECT_GT(detail::composeTerminalLine(shot, detailedLayout(), fresh).find(']'), shorter.find(']'))
        << "a new work's line does not keep the old widths";
}

// A rate that wavers around a boundary between two forms keeps the form it
// has; one that moves well past it takes the new one.
TEST(BarRate, KeepsItsFormAtABoundary) {
    struct Case {
        const char *unit;
        std::vector<double> rates; // per second, in turn
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"%", {1.02, 0.98, 1.03, 0.97, 0.5}, {"1.0 %/s", "1.0 %/s", "1.0 %/s", "1.0 %/s", "2.0 s/%"}},
        {"%", {0.98, 1.02, 0.97, 1.03, 2.0}, {"1.0 s/%", "1.0 s/%", "1.0 s/%", "1.0 s/%", "2.0 %/s"}},
        {"B", {1010.0, 990.0, 1020.0, 2048.0}, {"1.0 KiB/s", "1.0 KiB/s", "1.0 KiB/s", "2.0 KiB/s"}},
        {"B", {990.0, 1010.0, 1040.0, 1200.0}, {"990.0 B/s", "1010.0 B/s", "1040.0 B/s", "1.2 KiB/s"}},
        {"files",
         {1.0 / 59.0, 1.0 / 61.0, 1.0 / 59.5, 1.0 / 120.0},
         {"59.0 s/files", "61.0 s/files", "59.5 s/files", "2.0 min/files"}},
        {"%", {0.0, 1.02, 0.0, 0.98}, {"0.0 %/s", "1.0 %/s", "0.0 %/s", "1.0 s/%"}}, // nothing to tell: no form kept
    };
    for (const Case &c : cases) {
        int rung = detail::kNoRateRung;
        for (std::size_t i = 0; i < c.rates.size(); ++i)
            EXPECT_EQ(detail::formatRate(c.rates[i], c.unit, &rung), c.shown[i]) << c.unit << " step " << i;
    }
    // The line keeps the form in its state from one redraw to the next.
    BarLineState state;
    std::vector<std::string> lines;
    for (const double rate : {0.0102, 0.0098, 0.0103, 0.0097}) {
        BarSnapshot shot = copying(80);
        shot.rate = rate;
        lines.push_back(detail::composeTerminalLine(shot, defaultLayout(), state));
    }
    for (const std::string &text : lines)
        EXPECT_NE(text.find("1.0 %/s"), std::string::npos) << text;
}

// The same mends seen through a bar that the library notifies, on a clock
// the test moves.
struct ClockedBar {
    double now = 0.0;
    bar_capture::Capture capture;
    TerminalBar bar;

    explicit ClockedBar(int columns, double total = 0.0, std::string unit = std::string())
        : bar([&] {
              TerminalBar::Options options;
              options.terminal = true;
              options.columns = columns;
              options.total = total;
              options.unit = unit;
              options.stream = capture.stream();
              options.clock = [this] { return now; };
              return options;
          }()) {}
};

TEST(BarLine, ARunningBarAtFiveColumnsShowsItsPercentage) {
    ClockedBar run(5);
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    TrackerScope work;
    work.reportEstimate(100.0);
    run.now = 1.0;
    work.reportWork(42.0);
    EXPECT_EQ(bar_capture::redraws(run.capture.text()).back(), " 42%");
    work.exit();
}

// The average rate of the first seconds wavers around 1000 B/s, where the
// prefix changes: each redraw shows the same one.
TEST(BarRate, ARunningBarDoesNotFlapBetweenForms) {
    ClockedBar run(80, 10000.0, "B");
    Callback<TerminalBar &> callback{run.bar};
    CallbackScope listening{callback};
    TrackerScope work;
    work.reportEstimate(10000.0);
    double reported = 0.0;
    for (int i = 1; i <= 10; ++i) { // steps of more than the 1 % a client hears
        run.now = 0.2 * i;
        const double done = run.now * (i % 2 == 1 ? 1020.0 : 980.0);
        work.reportWork(done - reported);
        reported = done;
    }
    int bytes = 0, kibibytes = 0;
    for (const std::string &text : bar_capture::redraws(run.capture.text())) {
        if (text.find(" 0.0 B/s") != std::string::npos) continue; // before any rate
        bytes += text.find(" B/s") != std::string::npos;
        kibibytes += text.find(" KiB/s") != std::string::npos;
    }
    EXPECT_GE(bytes + kibibytes, 8) << "too few redraws to tell";
    EXPECT_TRUE(bytes == 0 || kibibytes == 0) << bytes << " lines in B/s, " << kibibytes << " in KiB/s:\n"
                                              << run.capture.text();
    work.exit();
}

} // namespace
