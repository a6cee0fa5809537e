// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/output_parsers.hpp: the parsers of a program's own
 * progress text that <ostd/progress/process.hpp> offers. Internal. Each
 * keeps a few bytes of state, never a whole line: a line of any length is
 * read to its end.
 */
#ifndef OSTD_PROGRESS_PROCESS_HPP
// Included on its own: the public header, which includes this one after
// the declarations it needs.
#include "ostd/progress/process.hpp"
#elif !defined(OSTD_PROGRESS_DETAIL_OUTPUT_PARSERS_HPP)
#define OSTD_PROGRESS_DETAIL_OUTPUT_PARSERS_HPP

#include <optional>
#include <string>
#include <string_view>

namespace ostd::progress {
namespace detail {

// "42" or "42.5", read the same in every locale; nothing for "4.2.1" or ".".
inline std::optional<double> plainDecimal(std::string_view text) noexcept {
    double whole = 0.0;
    double fraction = 0.0;
    double power = 1.0;
    bool dot = false;
    bool digits = false;
    for (const char c : text) {
        if (c == '.') {
            if (dot) return std::nullopt;
            dot = true;
            continue;
        }
        digits = true;
        if (dot) {
            fraction = fraction * 10.0 + (c - '0');
            power *= 10.0;
        } else {
            whole = whole * 10.0 + (c - '0');
        }
    }
    if (!digits) return std::nullopt;
    return whole + fraction / power; // "0.3" is the double nearest 3/10
}

} // namespace detail

inline OutputParser dottedPercent() {
    // A number counts only inside the chain: it starts a line or follows a
    // dot, and a dot follows it (or " - done" follows the 100). So the
    // sizes of "Input file size is 4000, 50" and other numbers are passed by.
    struct State {
        int number = -1;
        bool inChain = false;
        char previous = '\n';
        int latest = -1;
    };
    return [state = State{}](std::string_view piece) mutable -> std::optional<double> {
        std::optional<double> seen;
        State &s = state;
        for (const char c : piece) {
            if (c >= '0' && c <= '9') {
                if (s.number < 0) {
                    s.number = c - '0';
                    s.inChain = s.previous == '.' || s.previous == '\n' || s.previous == '\r';
                } else if (s.number <= 1000) {
                    s.number = s.number * 10 + (c - '0');
                }
                s.previous = c;
                continue;
            }
            if (s.number >= 0) {
                const bool closed = c == '.' || (s.number == 100 && (c == ' ' || c == '\n' || c == '\r'));
                if (s.inChain && closed && s.number <= 100 && s.number >= s.latest) {
                    s.latest = s.number;
                    seen = s.number / 100.0;
                }
                s.number = -1;
            }
            s.previous = c;
        }
        return seen;
    };
}

inline OutputParser percentLines() {
    // The number last seen before a '%' (spaces between allowed), taken as
    // the line's when the line ends. A run of digits longer than any
    // percentage is no percentage.
    struct State {
        std::string number;
        bool spacesAfter = false;
        std::optional<double> inLine;
    };
    return [state = State{}](std::string_view piece) mutable -> std::optional<double> {
        std::optional<double> seen;
        State &s = state;
        for (const char c : piece) {
            if ((c >= '0' && c <= '9') || c == '.') {
                if (s.spacesAfter) s.number.clear();
                s.spacesAfter = false;
                if (s.number.size() <= 32) s.number += c;
                continue;
            }
            if (c == ' ' && !s.number.empty()) {
                s.spacesAfter = true;
                continue;
            }
            if (c == '%' && !s.number.empty() && s.number.size() <= 32) {
                if (const std::optional<double> value = detail::plainDecimal(s.number); value && *value <= 100.0)
                    s.inLine = *value / 100.0;
            }
            s.number.clear();
            s.spacesAfter = false;
            if (c == '\n' || c == '\r') {
                if (s.inLine) seen = s.inLine;
                s.inLine.reset();
            }
        }
        return seen;
    };
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_DETAIL_OUTPUT_PARSERS_HPP */
