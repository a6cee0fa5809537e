// SPDX-License-Identifier: MIT
// The ready bar with what the operation says beside the fraction: its label,
// work with no estimate (a count and a spinner), and a time left that holds
// still when the rate changes. The clock is the test's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bar_capture.hpp"
#include "ostd/progress/bar.hpp"
#include "ostd/progress/track.hpp"

namespace {

using namespace ostd::progress;

using bar_capture::Capture;
using bar_capture::redraws;
using bar_capture::split;

int columnsOf(const std::string &line) { return bar_capture::displayColumns(line); }

struct Bar {
    double now = 0.0;
    Capture capture;
    TerminalBar bar;
    Callback<TerminalBar &> callback{bar};

    explicit Bar(bool terminal, int columns = 80, TerminalBar::Labels labels = TerminalBar::Labels::innermost)
        : bar([&] {
              TerminalBar::Options options;
              options.terminal = terminal;
              options.columns = columns;
              options.labels = labels;
              options.stream = capture.stream();
              options.clock = [this] { return now; };
              return options;
          }()) {}
};

// ---- The label ------------------------------------------------------------

// Files of 50 steps each, every step a quarter of a second, each file's work
// under its name.
void hashFiles(Bar &run, const std::vector<std::string> &names) {
    CallbackScope listening{run.callback};
    twoPass("hashing", [&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(50.0 * static_cast<double>(names.size()));
            return;
        }
        for (const std::string &name : names) {
            const LabelScope file{name};
            for (int step = 0; step < 50; ++step) {
                run.now += 0.25;
                block.reportWork(1.0);
            }
        }
    });
}

TEST(BarLabel, ShowsTheInnermostLabelCutToTheTerminal) {
    const std::string longName = "src/a/very/deep/folder/with/a/long/name/that/does/not/fit/main.c";
    const std::string wide = "d\xc3\xa9j\xc3\xa0-vu/\xe6\x96\x87\xe4\xbb\xb6.txt"; // UTF-8, 17 columns
    for (int columns : {40, 80, 133}) {
        Bar run(true, columns);
        hashFiles(run, {"README.md", longName, wide});
        const std::vector<std::string> lines = redraws(run.capture.text());
        ASSERT_GE(lines.size(), 10u);
        bool sawReadme = false, sawCut = false, sawWide = false;
        for (const std::string &line : lines) {
            EXPECT_EQ(columnsOf(line), columns - 1) << '"' << line << '"';
            sawReadme = sawReadme || line.find("README.md") != std::string::npos;
            sawWide = sawWide || line.find(wide) != std::string::npos;
            if (line.find("...", line.find(']')) != std::string::npos) {
                sawCut = true;
                const bool endKept = line.find("main.c") != std::string::npos || line.find(".txt") != std::string::npos;
                EXPECT_TRUE(endKept) << "the end of the path is kept: " << line;
            }
            EXPECT_EQ(line.find(longName), std::string::npos) << "not cut: " << line;
        }
        EXPECT_TRUE(sawReadme) << columns;
        EXPECT_TRUE(sawCut) << columns;
        if (columns >= 80) {
            EXPECT_TRUE(sawWide) << columns; // whole where it fits
        }
        // The start and the end are under the operation's own label.
        EXPECT_NE(lines.front().find("hashing"), std::string::npos) << lines.front();
        EXPECT_NE(lines.back().find("hashing"), std::string::npos) << lines.back();
    }
}

TEST(BarLabel, PlainLinesEndWithTheWholeLabel) {
    Bar run(false);
    const std::string longName(200, 'x');
    hashFiles(run, {"README.md", longName});
    const std::vector<std::string> lines = split(run.capture.text(), '\n');
    ASSERT_GE(lines.size(), 3u);
    bool sawLong = false;
    for (const std::string &line : lines) {
        const bool labelled = line.size() > 10 && (line.rfind(" - README.md") == line.size() - 12 ||
                                                   line.rfind(" - " + longName) == line.size() - 203 ||
                                                   line.rfind(" - hashing") == line.size() - 10);
        EXPECT_TRUE(labelled) << line;
        sawLong = sawLong || line.find(longName) != std::string::npos;
    }
    EXPECT_TRUE(sawLong);
}

// ---- Work with no estimate ------------------------------------------------

// Reads `items` items of no known number, an eighth of a second each on the
// bar's clock.
void readStream(Bar *run, int items, double every) {
    TrackerScope block{"reading"};
    IndeterminateWork counted{block, every};
    for (int i = 0; i < items; ++i) {
        if (run != nullptr) run->now += 0.125;
        counted.add(1.0);
    }
    EXPECT_EQ(counted.count(), items);
}

TEST(Indeterminate, TheClientSeesTheCapOnceAndTheCountAgainAndAgain) {
    struct Seen {
        float value;
        double done;
    };
    std::vector<Seen> seen;
    Callback client{[&](const ostd_progress &progress) {
        seen.push_back({progress.value, detail::trackerOf(progress).workDone});
    }};
    {
        CallbackScope listening{client};
        readStream(nullptr, 1000, 100);
    }
    // 0.0; the first report: the cap, for there is no estimate; then the
    // same value each 100 items, with the count; 1.0.
    ASSERT_EQ(seen.size(), 1u + 1u + 10u + 1u);
    EXPECT_EQ(seen.front().value, 0.0f);
    EXPECT_EQ(seen[1].value, 0.9999f);
    EXPECT_EQ(seen[1].done, 1.0);
    for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].value, 0.9999f);
        EXPECT_EQ(seen[i].done, 100.0 * static_cast<double>(i - 1));
    }
    EXPECT_EQ(seen.back().value, 1.0f);

    // Plain reports alone: the library's own sequence, nothing in between.
    seen.clear();
    {
        CallbackScope listening{client};
        TrackerScope block;
        for (int i = 0; i < 1000; ++i)
            block.reportWork(1.0);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].value, 0.9999f);
}

TEST(Indeterminate, TheClientsCancelGetsInAtTheCount) {
    int heard = 0;
    Callback cancelAtFive{[&](float value) { return value < 1.0f && ++heard == 5 ? -9 : 0; }};
    CallbackScope listening{cancelAtFive};
    double reached = 0.0;
    try {
        TrackerScope block;
        IndeterminateWork counted{block, 10};
        for (int i = 0; i < 1000; ++i) {
            counted.add(1.0);
            reached = counted.count();
        }
        FAIL() << "the cancel did not stop the work";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -9);
    }
    EXPECT_EQ(reached, 29.0); // heard at 0.0, 1, 10, 20 and 30: the add of the 30th threw
}

TEST(Indeterminate, AJumpOfAnySizeIsHeardOnceAtOnce) {
    // Each add crosses one or many marks of `every`: the client hears the
    // count once per add that crossed one, however many it crossed, and the
    // next mark is the one after the count.
    struct Case {
        const char *name;
        double every;
        std::vector<double> adds;
        std::vector<double> heardAt; // the counts the client hears after the cap
    };
    const Case cases[] = {
        {"one mark per unit, a huge jump", 1.0, {1.0, 1e15, 1.0}, {1e15 + 1.0, 1e15 + 2.0}},
        {"past a huge count, each unit is past the next mark", 1.0, {1e17, 16.0, 16.0}, {1e17 + 16.0, 1e17 + 32.0}},
        {"a jump over many marks, then short of the next", 10.0, {1.0, 65536.0, 2.0, 3.0}, {65537.0, 65542.0}},
        {"a tiny every under a large jump", 1e-9, {1.0, 1e9}, {1e9 + 1.0}},
    };
    for (const Case &c : cases) {
        std::vector<double> heard;
        Callback client{[&](const ostd_progress &progress) {
            if (progress.value > 0.0f && progress.value < 1.0f)
                heard.push_back(detail::trackerOf(progress).workDone);
        }};
        CallbackScope listening{client};
        {
            TrackerScope block;
            IndeterminateWork counted{block, c.every};
            for (double amount : c.adds)
                counted.add(amount);
        }
        ASSERT_FALSE(heard.empty()) << c.name;
        EXPECT_EQ(std::vector<double>(heard.begin() + 1, heard.end()), c.heardAt) << c.name;
    }
}

TEST(Indeterminate, InsideWorkWithAnEstimateItIsAPlainReport) {
    std::vector<float> values;
    Callback client{[&](float value) { values.push_back(value); }};
    CallbackScope listening{client};
    {
        TrackerScope block;
        block.reportEstimate(100.0);
        IndeterminateWork counted{block, 1};
        for (int i = 0; i < 100; ++i)
            counted.add(1.0);
    }
    for (std::size_t i = 1; i < values.size(); ++i)
        EXPECT_GT(values[i], values[i - 1]) << "a repeated value at " << i;
}

TEST(Indeterminate, TheBarShowsACountAndASpinnerNotAFraction) {
    Bar run(true, 80);
    {
        CallbackScope listening{run.callback};
        readStream(&run, 400, 10);
    }
    const std::vector<std::string> lines = redraws(run.capture.text());
    ASSERT_GE(lines.size(), 20u);
    std::string frames;
    double lastCount = -1.0;
    for (std::size_t i = 1; i < lines.size(); ++i) { // the first is the start, at 0%
        const std::string &line = lines[i];
        EXPECT_EQ(line.find('%'), std::string::npos) << "a fraction shown: " << line;
        EXPECT_EQ(line.find('['), std::string::npos) << "a bar shown: " << line;
        EXPECT_EQ(columnsOf(line), 79) << line;
        EXPECT_NE(line.find("reading"), std::string::npos) << line;
        frames += line[2];
        const double count = std::atof(line.c_str() + 4);
        EXPECT_GE(count, lastCount) << line;
        lastCount = count;
    }
    EXPECT_NE(frames.find("|/-\\"), std::string::npos) << frames;
    EXPECT_EQ(lastCount, 400.0);
    EXPECT_EQ(lines.back()[2], '*');
    EXPECT_NE(lines.back().find("in 0:50"), std::string::npos) << lines.back();
}

TEST(Indeterminate, PlainLinesGiveTheCount) {
    Bar run(false);
    {
        CallbackScope listening{run.callback};
        readStream(&run, 400, 10);
    }
    const std::vector<std::string> lines = split(run.capture.text(), '\n');
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[1].rfind("progress: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" done: "), std::string::npos) << lines[1];
    EXPECT_EQ(lines.back(), "progress: 400 done in 0:50 - reading");
}

// ---- A stable time left ---------------------------------------------------

// A workload whose rate drops to a quarter halfway: 10 % a second up to
// half, 2.5 % a second after. Sampled at every hundredth, as the library
// notifies. Returns the estimates, and the true time left, at each sample.
struct Sample {
    double elapsed;
    double fraction;
    std::optional<double> left;
    double trueLeft;
};

template <class Estimate> std::vector<Sample> slowingWorkload(Estimate estimate) {
    std::vector<Sample> samples;
    double elapsed = 0.0;
    for (int hundredth = 1; hundredth < 100; ++hundredth) {
        elapsed += hundredth <= 50 ? 0.1 : 0.4;
        const float fraction = static_cast<float>(hundredth) / 100.0f;
        const double trueLeft = hundredth < 50 ? (50 - hundredth) * 0.1 + 20.0 : (100 - hundredth) * 0.4;
        samples.push_back({elapsed, fraction, estimate(fraction, elapsed), trueLeft});
    }
    return samples;
}

// The linear estimate, what the elapsed time says at this fraction.
std::optional<double> linear(float fraction, double elapsed) { return elapsed * (1.0 - fraction) / fraction; }

TEST(RemainingTime, MovesSmoothlyWhenTheRateDropsAndThenFindsIt) {
    detail::RemainingTime smoothed;
    const std::vector<Sample> samples = slowingWorkload([&](float fraction, double elapsed) {
        smoothed.sample(fraction, elapsed);
        return smoothed.seconds();
    });
    for (std::size_t i = 1; i < samples.size(); ++i) {
        ASSERT_TRUE(samples[i].left.has_value());
        // No jump: from one sample to the next the time left changes by the
        // time that passed, give or take a second and a fifth of its value.
        const double interval = samples[i].elapsed - samples[i - 1].elapsed;
        const double expected = *samples[i - 1].left - interval;
        EXPECT_NEAR(*samples[i].left, expected, 1.0 + 0.2 * *samples[i - 1].left) << "at " << samples[i].fraction;
    }
    // After the drop it finds the new rate: at 0.75 and at 0.9 it is within
    // a fifth of the truth (10 s and 4 s).
    EXPECT_NEAR(*samples[74].left, samples[74].trueLeft, 0.2 * samples[74].trueLeft);
    EXPECT_NEAR(*samples[89].left, samples[89].trueLeft, 0.2 * samples[89].trueLeft);

    // The linear estimate holds still too but stays wrong: half the truth at 0.75.
    const std::vector<Sample> plain = slowingWorkload(linear);
    EXPECT_LT(*plain[74].left, 0.6 * plain[74].trueLeft);
    // The rate since the last sample finds the truth at once, and jumps by
    // more than twice the time left at the drop: what the check above refuses.
    float lastFraction = 0.0f;
    double lastElapsed = 0.0;
    const std::vector<Sample> recent = slowingWorkload([&](float fraction, double elapsed) {
        const double rate = (fraction - lastFraction) / (elapsed - lastElapsed);
        lastFraction = fraction;
        lastElapsed = elapsed;
        return std::optional<double>((1.0 - fraction) / rate);
    });
    EXPECT_GT(*recent[50].left - *recent[49].left, 2.0 * *recent[49].left);
}

TEST(RemainingTime, TheBarsTimeLeftDoesNotJump) {
    Bar run(true, 80);
    {
        CallbackScope listening{run.callback};
        TrackerScope block;
        block.reportEstimate(1000.0);
        for (int step = 0; step < 1000; ++step) {
            run.now += step < 500 ? 0.01 : 0.04; // a quarter of the rate from halfway
            block.reportWork(1.0);
        }
    }
    std::vector<std::pair<double, double>> shown; // (percent, seconds left)
    for (const std::string &line : redraws(run.capture.text())) {
        const std::size_t left = line.find(" left");
        if (left == std::string::npos) continue;
        const std::size_t start = line.rfind(' ', left - 1) + 1;
        int minutes = 0, seconds = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + start, "%d:%d", &minutes, &seconds), 2) << line;
        shown.emplace_back(std::atof(line.c_str()), minutes * 60.0 + seconds);
    }
    ASSERT_GE(shown.size(), 60u);
    for (std::size_t i = 1; i < shown.size(); ++i)
        EXPECT_LE(std::fabs(shown[i].second - shown[i - 1].second), 2.0)
            << "a jump at " << shown[i].first << "%: " << shown[i - 1].second << " s, then " << shown[i].second;
}

} // namespace
