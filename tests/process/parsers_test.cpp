// SPDX-License-Identifier: MIT
// The parsers of a program's own progress text, fed in pieces cut anywhere,
// on made-up text and on what a real gdal_translate prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "child_fixture.hpp"
#include "ostd/progress/process.hpp"

namespace {

using namespace ostd::progress;
using namespace child_test;

// Feeds `text` cut into pieces of `size` bytes; returns every value seen.
std::vector<double> feed(OutputParser parser, const std::string &text, std::size_t size) {
    // One parser takes the pieces in order, so a number cut in two can be joined from what it kept
    // of the piece before. A call gives at most one value, so a large piece holding several
    // numbers shows just one of them.
    std::vector<double> seen;
    // With 10 bytes and a size of 3 the pieces start at 0, 3, 6 and 9, and substr shortens the
    // last to one byte. A size of 0 would never advance.
    for (std::size_t at = 0; at < text.size(); at += size)
        if (const std::optional<double> value = parser(std::string_view(text).substr(at, size))) seen.push_back(*value);
    return seen;
}

// Dividing gives the double nearest to 0.3, where adding 0.1 three times would not, and
// expectParses compares doubles exactly.
std::vector<double> tenths() {
    std::vector<double> all;
    for (int i = 0; i <= 10; ++i)
        all.push_back(i / 10.0);
    return all;
}

// Fed a byte at a time, a parser gives exactly `sequence`; cut anywhere
// else, it gives a rising part of it that ends where the sequence ends.
void expectParses(OutputParser (*make)(), const std::string &name, const std::string &text,
                  const std::vector<double> &sequence) {
    // A parser remembers what it was fed, so make() gives a fresh one for this run and for each
    // size below. A byte at a time, numbers that end at different bytes cannot share a call, so
    // none is hidden behind a later one.
    EXPECT_EQ(feed(make(), text, 1), sequence) << name;
    // Sizes 3 and 7 cut inside numbers and words, 4096 cuts the long texts, and text.size() + 1
    // hands over the whole text in one call.
    for (const std::size_t size : {std::size_t{3}, std::size_t{7}, std::size_t{4096}, text.size() + 1}) {
        const std::vector<double> seen = feed(make(), text, size);
        EXPECT_EQ(seen.empty(), sequence.empty()) << name << " by " << size;
        // back() on an empty vector is undefined, so a mismatch already recorded above must not
        // get further.
        if (seen.empty() || sequence.empty()) continue;
        EXPECT_EQ(seen.back(), sequence.back()) << name << " by " << size;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Large pieces may skip values but not invent them: 0.0, 0.3, 1.0 passes against the
            // tenths, 0.35 does not. Equal neighbours are allowed by the check below.
            EXPECT_NE(std::find(sequence.begin(), sequence.end(), seen[i]), sequence.end()) << name << " by " << size;
            if (i > 0) {
                EXPECT_GE(seen[i], seen[i - 1]) << name << " by " << size;
            }
        }
    }
}

TEST(OutputParsers, FindTheProgressWhereverThePiecesAreCut) {
    const std::string chain = "0...10...20...30...40...50...60...70...80...90...100 - done.\n";
    struct Case {
        const char *name;
        OutputParser (*make)();
        std::string text;
        std::vector<double> sequence;
    };
    // The size lines hold numbers that could pass for percentages, such as 50 or 100, and must
    // leave no trace in the sequence. "10% then 20%" expects 0.2 alone even a byte at a time, so a
    // percentage cannot be given before its line ends; a carriage return ends a line as well. In
    // the dotted text 5 after 20 is dropped, not reported as a step back.
    const Case cases[] = {
        {"dotted", dottedPercent, chain, tenths()},
        {"dotted, a size line first", dottedPercent, "Input file size is 4000, 50\n" + chain, tenths()},
        {"dotted, a size of 100 first", dottedPercent, "Input file size is 100, 100\n" + chain, tenths()},
        {"dotted, numbers before the progress", dottedPercent, "Input file size is 3000, 3000\n0...10...20...30..",
         {0.0, 0.1, 0.2, 0.3}},
        {"dotted never goes back", dottedPercent, "0...10...20...5...", {0.0, 0.1, 0.2}},
        {"dotted, a year is no progress", dottedPercent, "2026.\n0...10...", {0.0, 0.1}},
        {"dotted, a number in a sentence is no progress", dottedPercent, "Warning 1: band 50. Skipped.\n", {}},
        {"dotted, Windows line ends", dottedPercent, "Input file size is 10, 50\r\n0...50...100 - done.\r\n",
         {0.0, 0.5, 1.0}},
        {"percent lines", percentLines, "step 1: 10%\nstep 2: 55.5 %\r60%\n", {0.1, 0.555, 0.6}},
        {"percent, a number without a sign", percentLines, "copied 7 files\n42%\n", {0.42}},
        {"percent above 100 is passed by", percentLines, "150%\n30%\n", {0.3}},
        {"percent, the last in a line", percentLines, "10% then 20%\n", {0.2}},
        {"percent past 4 KB of a line", percentLines, std::string(5000, 'x') + " 42%\n", {0.42}},
        {"percent past 1 MB of a line", percentLines, std::string(1 << 20, '.') + " 7%\n", {0.07}},
        {"percent, dotted numbers are none", percentLines, "version 1.2.3%\n", {}},
    };
    for (const Case &c : cases)
        expectParses(c.make, c.name, c.text, c.sequence);
}

TEST(OutputParsers, TextWithNoProgressGivesNone) {
    // The expected sequence is empty, so expectParses checks that nothing was found and skips the
    // comparisons of values.
    for (OutputParser (*make)() : {dottedPercent, percentLines})
        expectParses(make, "words", "nothing here, just words\nand more words\n", {});
}

// What a real gdal_translate prints for rasters of every shape, its size
// line first: the dotted parser hears exactly its chain, the percentage
// parser nothing.
TEST_F(ChildProcess, TheParsersReadWhatGdalTranslatePrints) {
#if !defined(OSTD_TEST_GDAL_TRANSLATE)
    // Where CI is exactly "true" a missing tool fails the test, so the check cannot vanish there
    // unnoticed; FAIL returns, and the skip below serves other machines.
    if (const char *ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
        FAIL() << "gdal_translate or gdal_create is missing (Debian: gdal-bin)";
    GTEST_SKIP() << "gdal_translate or gdal_create is missing (Debian: gdal-bin)";
#else
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    ChildOptions quiet;
    quiet.progress = ChildOptions::Progress::none;
    // Each pair has a side of 100 or less, so the size line always offers a number that could be
    // taken for a percentage, such as 10 and 90.
    const std::pair<int, int> sizes[] = {{4000, 50}, {50, 4000}, {100, 100}, {1, 1}, {10, 90}, {3, 1000}, {1000, 30}};
    for (const auto &[width, height] : sizes) {
        const std::string input = folder.file("in.tif");
        const std::string output = folder.file("out.tif");
        runChild({OSTD_TEST_GDAL_CREATE, "-q", "-of", "GTiff", "-outsize", std::to_string(width),
                  std::to_string(height), "-bands", "1", "-burn", "7", input},
                 quiet);
        const ChildResult printed = runChild({OSTD_TEST_GDAL_TRANSLATE, input, output}, quiet);
        const std::string name = std::to_string(width) + " x " + std::to_string(height);
        // Without the size line in the output, the two parses below would prove nothing about
        // telling sizes from progress.
        ASSERT_NE(printed.output.find("Input file size is " + std::to_string(width) + ", " + std::to_string(height)),
                  std::string::npos)
            << name << ": " << printed.output;
        expectParses(dottedPercent, name, printed.output, tenths());
        expectParses(percentLines, name, printed.output, {});

        // The same run as a child whose progress is parsed: its client
        // hears none of the size.
        Heard heard;
        Callback<Heard &> callback{heard};
        CallbackScope listening{callback};
        ChildOptions parsed;
        parsed.progress = ChildOptions::Progress::fromOutput;
        parsed.parser = dottedPercent();
        EXPECT_TRUE(runChild({OSTD_TEST_GDAL_TRANSLATE, input, output}, parsed).succeeded()) << name;
        ASSERT_FALSE(heard.values.empty());
        EXPECT_EQ(heard.values.front(), 0.0f) << name;
        EXPECT_EQ(heard.values.back(), 1.0f) << name;
        // The next size uses the same two names, so both files go before it starts.
        std::remove(output.c_str());
        std::remove(input.c_str());
    }
#endif
}

} // namespace
