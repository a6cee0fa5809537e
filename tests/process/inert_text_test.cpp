// SPDX-License-Identifier: MIT
// One table of hostile text, run through the three places text from outside
// ends up: the bar's lines, the UI client's stored label, and a child's
// label on the parent's label path (sent by the library's own reporter, and
// written raw by a child that skips it). Nowhere may a control character
// (C0, DEL, C1), a direction control or a byte of broken UTF-8 survive, and
// a cut must fall between characters.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "ostd/progress/bar.hpp"
#include "ostd/progress/process.hpp"
#include "ostd/progress/ui.hpp"

namespace {

using namespace ostd::progress;

const std::string kChild = OSTD_TEST_CHILD;

struct Hostile {
    const char *name;
    std::string text;
    std::string kept; // what a program keeps of it (UI client, child label): '?' for each refused unit
};

std::string repeated(const std::string &piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// 301 bytes: one ASCII byte, then 150 two-byte characters. 256 bytes would
// end inside the 128th; the cut keeps 127 of them, 255 bytes.
const std::string kLong = "x" + repeated("\xc3\xa9", 150);
const std::string kLongKept = "x" + repeated("\xc3\xa9", 127);

const std::vector<Hostile> kHostile = {
    {"ESC: clear the screen", "\x1b[2Jwipe", "?[2Jwipe"},
    {"ESC: set the title", "\x1b]0;owned\x07!", "?]0;owned?!"},
    {"C1 CSI U+009B",
     "\xc2\x9b"
     "31mred",
     "?31mred"},
    {"C1 OSC U+009D",
     "a\xc2\x9d"
     "0;t",
     "a?0;t"},
    {"DEL and C0",
     "a\x7f"
     "b\tc\rd\x01",
     "a?b?c?d?"},
    {"right-to-left override U+202E",
     "rtl\xe2\x80\xae"
     "txt.exe",
     "rtl?txt.exe"},
    {"isolates U+2066..U+2069",
     "\xe2\x81\xa6"
     "iso\xe2\x81\xa9",
     "?iso?"},
    {"marks U+200E, U+200F, U+061C",
     "\xe2\x80\x8e"
     "l\xe2\x80\x8f"
     "r\xd8\x9c",
     "?l?r?"},
    {"embeddings U+202A, U+202B",
     "\xe2\x80\xaa"
     "e\xe2\x80\xab",
     "?e?"},
    {"line and paragraph separators", "one\xe2\x80\xa8two\xe2\x80\xa9", "one?two?"},
    {"overlong slash",
     "\xc0\xaf"
     "etc",
     "??etc"},
    {"surrogate", "\xed\xa0\x80s", "???s"},
    {"past U+10FFFF", "\xf4\x90\x80\x80p", "????p"},
    {"stray continuation",
     "\x80"
     "b",
     "?b"},
    {"sequence cut short at the end", "cut\xe2\x82", "cut??"},
    {"printable text passes", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81",
     "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81"},
    {"301 bytes of UTF-8", kLong, kLongKept},
};

// A check written apart from the library's: every byte is part of a
// well-formed UTF-8 sequence (so nothing was cut inside a character), and
// no code point is one the policy refuses.
::testing::AssertionResult inert(const std::string &text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t at = 0; at < text.size();) {
        const unsigned lead = bytes[at];
        std::size_t length = lead < 0x80                   ? 1
                             : lead >= 0xc2 && lead < 0xe0 ? 2
                             : lead >= 0xe0 && lead < 0xf0 ? 3
                             : lead >= 0xf0 && lead < 0xf5 ? 4
                                                           : 0;
        if (length == 0 || at + length > text.size())
            return ::testing::AssertionFailure() << "broken UTF-8 at byte " << at << " of " << text.size();
        char32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[at + k] & 0xc0) != 0x80) return ::testing::AssertionFailure() << "broken UTF-8 at " << at;
            code = code << 6 | (bytes[at + k] & 0x3f);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000))
            return ::testing::AssertionFailure() << "ill-formed UTF-8 at " << at;
        const bool refused = code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x61c || code == 0x200e ||
                             code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
                             (code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029;
        if (refused) {
            char name[16];
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
            return ::testing::AssertionFailure() << name << " survived";
        }
        at += length;
    }
    return ::testing::AssertionSuccess();
}

// The bar's plain lines (no terminal) for work under `label`.
std::string barLines(const std::string &label) {
    std::FILE *file = std::tmpfile();
    double now = 0.0;
    {
        TerminalBar::Options options;
        options.stream = file;
        options.terminal = false;
        options.columns = 100;
        options.clock = [&now] { return now += 2.0; };
        TerminalBar bar{options};
        Callback<TerminalBar &> callback{bar};
        CallbackScope listening{callback};
        const LabelScope labelled{label};
        TrackerScope work;
        work.reportEstimate(4.0);
        for (int i = 0; i < 4; ++i)
            work.reportWork(1.0);
        work.exit();
    }
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

TEST(InertText, TheBarShowsWhatWasSentAndSendsNoneOfIt) {
    for (const Hostile &hostile : kHostile) {
        const std::string lines = barLines(hostile.text);
        ASSERT_FALSE(lines.empty()) << hostile.name;
        // A label past 240 bytes shows its start and its end.
        std::string shown = terminal_text::visible(hostile.text);
        if (shown.size() > 240) shown.resize(21);
        std::size_t from = 0;
        int withLabel = 0;
        for (std::size_t end; (end = lines.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = lines.substr(from, end - from);
            EXPECT_TRUE(inert(line)) << hostile.name << ": " << line;
            withLabel += line.find(shown) != std::string::npos;
        }
        EXPECT_EQ(from, lines.size()) << hostile.name << ": the output ends with a line's end";
        EXPECT_GT(withLabel, 0) << hostile.name << ": the label, shown, is on a line\n" << lines;
    }
}

TEST(InertText, TheUiClientKeepsOneQuestionMarkForEachRefusedUnit) {
    for (const Hostile &hostile : kHostile) {
        UiClient ui;
        {
            Callback<UiClient &> callback{ui};
            CallbackScope listening{callback};
            const LabelScope labelled{hostile.text};
            TrackerScope work;
            work.reportEstimate(2.0);
            work.reportWork(1.0);
            const UiSnapshot shown = ui.poll();
            const std::string label{shown.label()};
            EXPECT_TRUE(inert(label)) << hostile.name;
            EXPECT_EQ(label, hostile.kept.substr(0, UiSnapshot::kLabelCapacity)) << hostile.name;
            work.exit();
        }
    }
}

// What the parent's client hears as the innermost label while the child runs.
std::vector<std::string> childLabelsHeard(const std::vector<std::string> &arguments) {
    std::vector<std::string> heard;
    Callback callback{[&heard](float value) {
        if (value > 0.0f && value < 1.0f) heard.emplace_back(innermostLabel());
    }};
    CallbackScope listening{callback};
    ChildOptions options;
    options.label = "parent";
    const ChildResult result = runChild(arguments, options);
    EXPECT_EQ(result.exitCode, 0);
    return heard;
}

// The label of a library child passes its reporter and then the parent; a
// child that writes its line itself meets the parent's guard alone.
TEST(InertText, AChildsLabelReachesTheParentInertAndCutBetweenCharacters) {
    for (const bool raw : {false, true}) {
        for (const Hostile &hostile : kHostile) {
            const std::vector<std::string> arguments =
                raw ? std::vector<std::string>{kChild, "label-line", hostile.text}
                    : std::vector<std::string>{kChild, "count", "20", hostile.text};
            const std::vector<std::string> heard = childLabelsHeard(arguments);
            const std::string how = std::string(raw ? "raw line, " : "reporter, ") + hostile.name;
            ASSERT_FALSE(heard.empty()) << how;
            bool sawIt = false;
            for (const std::string &label : heard) {
                EXPECT_TRUE(inert(label)) << how;
                EXPECT_LE(label.size(), 256u) << how;
                sawIt |= label == hostile.kept;
            }
            EXPECT_TRUE(sawIt) << how << ": heard '" << heard.back() << "'";
        }
    }
}

} // namespace
