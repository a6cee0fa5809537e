// SPDX-License-Identifier: MIT
// Text from elsewhere as the bar prints it: what is shown for control
// characters, escapes and bytes that are no UTF-8, how many columns a
// terminal gives it, and where it is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bar_capture.hpp"
#include "ostd/progress/text.hpp"

namespace {

using namespace ostd::progress::terminal_text;

// Runs tables of strings through visible(), columns() and fitted() and compares each result with a
// literal expectation. Every case also has to keep a general rule: visible() leaves no C0 control
// byte or DEL and does not alter its own output, columns() agrees with
// bar_capture::displayColumns(), and fitted() stays within the width asked for. Some literal
// widths and cuts are compared only where bar_capture::kTrueWidths is set.
TEST(TerminalText, ShowsWhatATerminalWouldExecute) {
    struct Case {
        const char *name;
        std::string text;
        std::string shown;
    };
    // Literals are split where a hex digit follows an escape, since "\x9b31" would be read as one
    // number. The case with a NUL gives its length, 11, because the string would otherwise end
    // there. Malformed input yields one U+FFFD per byte: the three bytes of a surrogate give
    // three.
    const Case cases[] = {
        {"plain ASCII", "src/main.c", "src/main.c"},
        {"UTF-8 kept", "d\xc3\xa9j\xc3\xa0 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80", "d\xc3\xa9j\xc3\xa0 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80"},
        {"a combining mark kept", "e\xcc\x81", "e\xcc\x81"},
        {"a window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"clear screen, reverse video", "\x1b[2J\x1b[7m", "\\x1b[2J\\x1b[7m"},
        {"line breaks, tab, backspace, NUL", std::string("a\nb\rc\td\be\0f", 11), "a\\x0ab\\x0dc\\x09d\\x08e\\x00f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"an 8-bit CSI (U+009B)", "\xc2\x9b" "31m", "\\x9b31m"},
        {"a next-line (U+0085)", "a\xc2\x85" "b", "a\\x85b"},
        {"a right-to-left override", "abc\xe2\x80\xae" "txt.exe", "abc\\u{202e}txt.exe"},
        {"an isolate and a line separator", "\xe2\x81\xa6x\xe2\x80\xa8", "\\u{2066}x\\u{2028}"},
        {"a stray continuation byte", "a\x80" "b", "a\xef\xbf\xbd" "b"},
        {"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut short at the end", "ab\xe6\x96", "ab\xef\xbf\xbd\xef\xbf\xbd"},
        {"a lone 0xFF", "\xff", "\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        const std::string shown = visible(c.text);
        EXPECT_EQ(shown, c.shown) << c.name;
        // Unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be negative
        // and fail the range check.
        for (unsigned char byte : shown)
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << c.name << ": a control byte left";
        // A backslash is therefore not escaped: "a\x7f" written out as text comes back the same.
        EXPECT_EQ(visible(shown), shown) << c.name << ": shown twice changes it";
    }
}

TEST(TerminalText, CountsColumnsAsATerminalDoes) {
    struct Case {
        const char *name;
        std::string text;
        int columns;
    };
    const Case cases[] = {
        {"ASCII", "main.c", 6},
        {"Latin with accents", "d\xc3\xa9j\xc3\xa0", 4},
        {"CJK, two each", "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d", 6},
        {"Hangul, two each", "\xed\x95\x9c\xea\xb5\xad", 4},
        {"emoji, two each", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", 4},
        {"combining marks, none", "e\xcc\x81" "a\xcc\x88\xcc\x88", 2},
        {"full-width letters", "\xef\xbc\xa1\xef\xbc\xa2", 4},
        {"the replacement character", "\xef\xbf\xbd", 1},
        {"empty", "", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(columns(c.text), bar_capture::displayColumns(c.text)) << c.name;
        // The literal count holds only with true widths; the agreement above is required either
        // way.
        if (bar_capture::kTrueWidths) {
            EXPECT_EQ(columns(c.text), c.columns) << c.name;
        }
    }
}

TEST(TerminalText, CutsOnCharacterBoundariesToTheColumns) {
    const std::string cjk = "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe7\xa7\xb0"; // 4 characters, 8 columns
    const std::string accents = "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81" "e\xcc\x81";
    struct Case {
        const char *name;
        std::string text;
        int columns;
        Cut cut;
        std::string fitted;
    };
    // Cut names the side that is dropped. The dots take three columns: width 9 leaves 6, which is
    // "main.c", "src/de", or "src" and "n.c". For cjk at 6, three are left, so one two-column
    // character fits and the result is 5 wide.
    const Case cases[] = {
        {"fits: unchanged", "main.c", 6, Cut::start, "main.c"},
        {"the end kept", "src/deep/main.c", 9, Cut::start, "...main.c"},
        {"the start kept", "src/deep/main.c", 9, Cut::end, "src/de..."},
        {"both ends kept", "src/deep/main.c", 9, Cut::middle, "src...n.c"},
        {"a wide character that would straddle is left out", cjk, 6, Cut::start, "...\xe7\xa7\xb0"},
        {"the same from the front", cjk, 6, Cut::end, "\xe6\x96\x87..."},
        {"wide both ends", cjk, 7, Cut::middle, "\xe6\x96\x87...\xe7\xa7\xb0"},
        {"a combining mark stays with its letter", accents, 5, Cut::start, "...e\xcc\x81" "e\xcc\x81"},
        {"from the front too", accents, 5, Cut::end, "e\xcc\x81" "e\xcc\x81..."},
        {"too narrow for more than dots", "abcdef", 2, Cut::middle, ".."},
        {"nothing at all", "abcdef", 0, Cut::start, ""},
    };
    for (const Case &c : cases) {
        const std::string fittedText = fitted(c.text, c.columns, c.cut);
        // ASCII cases are compared exactly even without true widths.
        const bool ascii = std::all_of(c.text.begin(), c.text.end(), [](char ch) { return (ch & 0x80) == 0; });
        if (bar_capture::kTrueWidths || ascii) {
            EXPECT_EQ(fittedText, c.fitted) << c.name;
        }
        // At most, not equal: a wide character left out can leave a column unused.
        EXPECT_LE(bar_capture::displayColumns(fittedText), c.columns) << c.name;
    }
}

} // namespace
