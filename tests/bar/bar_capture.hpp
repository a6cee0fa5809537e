// SPDX-License-Identifier: MIT
// What the bar tests read back: a stream that returns what was written to it,
// and the redraws a terminal would show of it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace bar_capture {

class Capture {
  public:
    Capture() : file_(std::tmpfile()) {}
    ~Capture() { std::fclose(file_); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
    std::FILE *stream() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        for (int c; (c = std::fgetc(file_)) != EOF;)
            text += static_cast<char>(c);
        return text;
    }

  private:
    std::FILE *file_;
};

// The pieces of `text` between separators, empty ones dropped.
inline std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c != separator) {
            part += c;
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The columns a terminal gives the text of these tests: two for the CJK
// ideographs, the Hangul syllables, the full-width forms and the emoji they
// use, none for the combining diacritical marks, one for the rest. On
// Windows, where the bar has no character widths, what it counts instead:
// two for every character beyond ASCII.
inline constexpr bool kTrueWidths =
#ifdef _WIN32
    false;
#else
    true;
#endif
inline int displayColumns(const std::string &text) {
    int columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        at += length;
        if (!kTrueWidths && code >= 0x80) {
            columns += 2;
            continue;
        }
        if (code >= 0x300 && code <= 0x36F) continue;
        const bool wide = (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xAC00 && code <= 0xD7A3) ||
                          (code >= 0xFF01 && code <= 0xFF60) || (code >= 0x1F300 && code <= 0x1F64F);
        columns += wide ? 2 : 1;
    }
    return columns;
}

// The bar's redraws on a terminal: the text after each carriage return,
// without the final newline.
inline std::vector<std::string> redraws(const std::string &text) {
    std::vector<std::string> lines;
    for (std::string line : split(text, '\r')) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

} // namespace bar_capture
