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
