// SPDX-License-Identifier: MIT
// The parsers of a program's own progress text, fed in pieces cut anywhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ostd/progress/process.hpp"

namespace {

using namespace ostd::progress;

// Feeds `text` cut into pieces of `size` bytes; returns every value seen.
std::vector<double> feed(OutputParser parser, const std::string &text, std::size_t size) {
    std::vector<double> seen;
    for (std::size_t at = 0; at < text.size(); at += size)
        if (const std::optional<double> value = parser(std::string_view(text).substr(at, size))) seen.push_back(*value);
    return seen;
}

TEST(OutputParsers, FindTheProgressWhereverThePiecesAreCut) {
    struct Case {
        const char *name;
        OutputParser (*make)();
        std::string text;
        double last;
        std::size_t atLeast;
    };
    const Case cases[] = {
        {"dotted", dottedPercent, "0...10...20...30...40...50...60...70...80...90...100 - done.\n", 1.0, 3},
        {"dotted, numbers before the progress", dottedPercent, "Input file size is 3000, 3000\n0...10...20...30..", 0.3, 3},
        {"dotted never goes back", dottedPercent, "0...10...20...5...", 0.2, 2},
        {"dotted, a year is no progress", dottedPercent, "2026.\n0...10...", 0.1, 1},
        {"percent lines", percentLines, "step 1: 10%\nstep 2: 55.5 %\r60%\n", 0.6, 2},
        {"percent, a number without a sign", percentLines, "copied 7 files\n42%\n", 0.42, 1},
        {"percent above 100 is passed by", percentLines, "150%\n30%\n", 0.3, 1},
    };
    for (const Case &c : cases) {
        for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.text.size()}) {
            const std::vector<double> seen = feed(c.make(), c.text, size);
            ASSERT_GE(seen.size(), size == c.text.size() ? 1u : c.atLeast) << c.name << " by " << size;
            EXPECT_DOUBLE_EQ(seen.back(), c.last) << c.name << " by " << size;
            for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << c.name;
        }
    }
}

TEST(OutputParsers, TextWithNoProgressGivesNone) {
    for (OutputParser parser : {dottedPercent(), percentLines()})
        EXPECT_TRUE(feed(parser, "nothing here, just words\nand more words\n", 5).empty());
}

} // namespace
