// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/bar_line.hpp: the ready bar's line (ostd/progress/bar.hpp)
 * composed from a snapshot of what it shows, with no terminal, no thread and
 * no clock: the same snapshot and state give the same line. Nothing here is
 * meant to be used directly.
 *
 * The little the line remembers from one redraw to the next (the widths of
 * the fields, which only grow so the line holds still; whether a label was
 * seen; the spinner's frame; the form of the rate) is a BarLineState that
 * the caller keeps and passes in.
 */
#ifndef OSTD_PROGRESS_DETAIL_BAR_LINE_HPP
#define OSTD_PROGRESS_DETAIL_BAR_LINE_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostd/progress/detail/bar_format.hpp"
#include "ostd/progress/text.hpp"

namespace ostd::progress::detail {

/* Text the bar did not write itself (labels, the unit, the layout's
 * literals, printed lines), made inert for the terminal: every such text
 * passes here. */
inline std::string barShown(std::string_view text) { return terminal_text::visible(text); }

/* The fields a layout may name (TerminalBar::Field). */
enum class BarField { percent, bar, count, rate, elapsed, left, label };
inline constexpr std::size_t kBarFields = 7;
static_assert(static_cast<std::size_t>(BarField::label) + 1 == kBarFields, "one entry per field");

/* The order in which fields go when the line is too narrow for all: the
 * percentage and the bar stay (TerminalBar::kDropOrder). */
inline constexpr BarField kBarDropOrder[] = {BarField::count, BarField::elapsed, BarField::rate, BarField::left,
                                             BarField::label};

/* A layout, parsed once: literal text and fields. */
class BarLayout {
  public:
    struct Piece {
        std::string text; // literal text (inert), when not a field
        std::optional<BarField> field;
    };

    /* Throws std::invalid_argument for a '{' with no '}' or an unknown
     * field; a layout with no {bar} gets one at its end. */
    static BarLayout parse(std::string_view layout) {
        static constexpr std::pair<const char *, BarField> kNames[] = {
            {"percent", BarField::percent}, {"bar", BarField::bar},         {"count", BarField::count},
            {"rate", BarField::rate},       {"elapsed", BarField::elapsed}, {"left", BarField::left},
            {"label", BarField::label}};
        BarLayout parsed;
        bool hasBar = false;
        for (std::size_t at = 0; at < layout.size();) {
            const std::size_t open = layout.find('{', at);
            if (open != at) {
                parsed.pieces_.push_back({barShown(layout.substr(at, open - at)), std::nullopt});
                if (open == std::string_view::npos) break;
            }
            const std::size_t close = layout.find('}', open);
            if (close == std::string_view::npos) throw std::invalid_argument("TerminalBar layout: a '{' with no '}'");
            const std::string_view name = layout.substr(open + 1, close - open - 1);
            const auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                            [&](const auto &entry) { return name == entry.first; });
            if (known == std::end(kNames))
                throw std::invalid_argument("TerminalBar layout: no field named \"" + std::string(name) + "\"");
            hasBar = hasBar || known->second == BarField::bar;
            parsed.pieces_.push_back({std::string(), known->second});
            at = close + 1;
        }
        if (!hasBar) parsed.pieces_.push_back({std::string(), BarField::bar}); // the bar takes the rest of the line
        return parsed;
    }

    const std::vector<Piece> &pieces() const noexcept { return pieces_; }
    bool has(BarField field) const noexcept {
        return std::any_of(pieces_.begin(), pieces_.end(), [&](const Piece &piece) { return piece.field == field; });
    }

  private:
    std::vector<Piece> pieces_;
};

/* How the work stands at a redraw. */
enum class BarEnd { running, completed, cancelled, stopped };

/* What one line shows. */
struct BarSnapshot {
    float value = 0.0f;         // the fraction reported; 1.0 only once complete
    bool noEstimate = false;    // work of no known size: a spinner and the count done
    double done = 0.0;          // the tracker's work done
    double estimated = 0.0;     // the tracker's work estimate
    double total = 0.0;         // the amount the whole work stands for (Options::total), 0: none
    std::string unit;           // of the count and the rate, inert already
    double elapsed = 0.0;       // seconds since the work started
    double rate = 0.0;          // the smoothed rate: fractions (or counts, with no estimate) a second
    std::optional<double> left; // the time left, when known
    BarEnd end = BarEnd::running;
    std::string label; // inert already
    terminal_text::Cut labelCut = terminal_text::Cut::middle;
    int columns = 80; // the terminal's width: the line takes one less
};

/* What the line keeps from one redraw to the next, for one work. */
struct BarLineState {
    std::array<int, kBarFields> widths{}; // the widest each field has been
    bool labelled = false;                // a label was seen: its field stays
    int spinner = 0;
    int rateRung = kNoRateRung;
};

/* The line's composition; terminal() and plain() are the whole of it. */
class BarLine {
  public:
    /* The line on a terminal, exactly snapshot.columns - 1 columns wide: the
     * layout with every field at a width that only grows during the work, so
     * the line holds still; the bar takes the rest. Fields that leave the bar
     * fewer than ten cells go in kBarDropOrder, each with the blank text before
     * it; the bar itself goes when not even one cell (or, with no estimate, the
     * count it shows in its place) is left for it. */
    static std::string terminal(const BarSnapshot &shot, const BarLayout &layout, BarLineState &state) {
        constexpr int kLeastCells = 10;
        const int width = std::max(1, shot.columns - 1);
        state.labelled = state.labelled || !shot.label.empty();

        std::array<std::string, kBarFields> texts;
        texts[index(BarField::percent)] = percent(shot, state);
        texts[index(BarField::count)] = count(shot);
        texts[index(BarField::rate)] = rate(shot, state);
        texts[index(BarField::elapsed)] = shot.end != BarEnd::running ? std::string() : formatDuration(shot.elapsed);
        texts[index(BarField::left)] = left(shot, layout);
        std::array<int, kBarFields> fieldWidth{};
        for (std::size_t i = 0; i < kBarFields; ++i) {
            state.widths[i] = std::max(state.widths[i], terminal_text::columns(texts[i]));
            fieldWidth[i] = state.widths[i];
        }
        fieldWidth[index(BarField::percent)] = 4;
        fieldWidth[index(BarField::rate)] = std::max(fieldWidth[index(BarField::rate)], 12);
        fieldWidth[index(BarField::left)] = std::max(fieldWidth[index(BarField::left)], 9);
        fieldWidth[index(BarField::label)] = state.labelled ? std::clamp(width / 3, 8, 48) : 0;

        Shown shown{};
        shown.fill(true);
        for (std::size_t i = 0; i < kBarFields; ++i)
            if (fieldWidth[i] == 0 && static_cast<BarField>(i) != BarField::bar) shown[i] = false;
        const auto &pieces = layout.pieces();
        const auto fixedColumns = [&] {
            int used = 0;
            for (std::size_t p = 0; p < pieces.size(); ++p) {
                const auto &piece = pieces[p];
                if (piece.field) {
                    if (shown[index(*piece.field)] && *piece.field != BarField::bar)
                        used += fieldWidth[index(*piece.field)];
                } else if (keepsLiteral(layout, p, shown)) {
                    used += terminal_text::columns(piece.text);
                }
            }
            return used;
        };
        const int brackets = shot.noEstimate ? 0 : 2;
        for (BarField drop : kBarDropOrder) {
            if (width - fixedColumns() - brackets >= kLeastCells) break;
            shown[index(drop)] = false;
        }
        const int leastBar = shot.noEstimate ? static_cast<int>(formatAmount(shot.done, shot.unit).size()) : 1;
        if (width - fixedColumns() - brackets < leastBar) shown[index(BarField::bar)] = false;
        const int cells = std::max(0, width - fixedColumns() - brackets);

        std::string line;
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const auto &piece = pieces[p];
            if (!piece.field) {
                if (keepsLiteral(layout, p, shown)) line += piece.text;
                continue;
            }
            const BarField field = *piece.field;
            if (!shown[index(field)]) continue;
            if (field == BarField::bar) {
                line += barText(shot, cells);
            } else if (field == BarField::label) {
                const std::string text = terminal_text::fitted(shot.label, fieldWidth[index(field)], shot.labelCut);
                line += text;
                line.append(static_cast<std::size_t>(fieldWidth[index(field)] - terminal_text::columns(text)), ' ');
            } else {
                const std::string &text = texts[index(field)];
                const int pad = fieldWidth[index(field)] - terminal_text::columns(text);
                // Numbers right-aligned, words left-aligned.
                if (field == BarField::left) {
                    line += text;
                    line.append(static_cast<std::size_t>(std::max(0, pad)), ' ');
                } else {
                    line.append(static_cast<std::size_t>(std::max(0, pad)), ' ');
                    line += text;
                }
            }
        }
        // Never wider than the terminal, whatever the layout says: leading
        // blanks go first ("42%" where " 42%" does not fit), then the end.
        if (terminal_text::columns(line) > width) {
            const std::size_t text = line.find_first_not_of(' ');
            line.erase(0, std::min(line.size(),
                                   std::min(text, static_cast<std::size_t>(terminal_text::columns(line) - width))));
        }
        if (terminal_text::columns(line) > width) line = terminal_text::fitted(line, width, terminal_text::Cut::end);
        const int short_ = width - terminal_text::columns(line);
        if (short_ > 0) line.append(static_cast<std::size_t>(short_), ' ');
        return line;
    }

    /* A plain line, for a pipe or a file: "progress  42%: 12.3/45.6 MiB, 12.3
     * MiB/s, 0:07 left - LABEL"; with no estimate "progress: 12345 done: 1.2
     * k/s - LABEL". */
    static std::string plain(const BarSnapshot &shot, const BarLayout &layout, BarLineState &state) {
        const std::string suffix = shot.label.empty() ? std::string() : " - " + shot.label;
        std::string line = shot.noEstimate ? "progress: " + formatAmount(shot.done, shot.unit) + " done"
                                           : "progress " + fractionPercent(shot.value);
        if (!shot.noEstimate && shot.end == BarEnd::running && shot.value <= 0.0f) return line + suffix;
        if (shot.end == BarEnd::cancelled || shot.end == BarEnd::stopped) {
            return line + ": " + (shot.end == BarEnd::cancelled ? "cancelled" : "stopped") + " after " +
                   formatDuration(shot.elapsed) + suffix;
        }
        if (shot.noEstimate && shot.end == BarEnd::completed)
            return line + " in " + formatDuration(shot.elapsed) + suffix;
        const std::string counted = layout.has(BarField::count) ? count(shot) : std::string();
        line += ": " + (counted.empty() ? std::string() : counted + ", ") + rate(shot, state);
        const std::string time = left(shot, layout);
        return (time.empty() ? line : line + ", " + time) + suffix;
    }

    // A hair added before flooring, so that the float nearest 0.42 shows as
    // 42%; it cannot lift 0.9999, the most a value below the end can be.
    static int hundredths(float value) noexcept {
        return static_cast<int>(std::floor(static_cast<double>(value) * 100.0 + 1e-3));
    }

  private:
    static std::size_t index(BarField field) noexcept { return static_cast<std::size_t>(field); }

    static std::string fractionPercent(float value) {
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", hundredths(value)); // floored: 100% only once complete
        return text;
    }

    static std::string percent(const BarSnapshot &shot, BarLineState &state) {
        if (!shot.noEstimate) return fractionPercent(shot.value);
        static constexpr char kFrames[] = {'|', '/', '-', '\\'};
        const char frame = shot.end != BarEnd::running ? '*' : kFrames[state.spinner++ % 4];
        return std::string("  ") + frame + " ";
    }

    /* The total amount and the amount done in the unit, when known. */
    static std::optional<std::pair<double, double>> amounts(const BarSnapshot &shot) {
        const double value = std::clamp(static_cast<double>(shot.value), 0.0, 1.0);
        if (shot.total > 0.0) return std::pair{value * shot.total, shot.total};
        if (!shot.unit.empty() && shot.estimated > 0.0)
            return std::pair{std::min(shot.done, shot.estimated), shot.estimated};
        return std::nullopt;
    }

    static std::string rate(const BarSnapshot &shot, BarLineState &state) {
        // At the end, the average over the whole work; before, the smoothed rate.
        const bool ended = shot.end != BarEnd::running && shot.elapsed > 0.0;
        if (shot.noEstimate)
            return formatRate(ended ? shot.done / shot.elapsed : shot.rate, shot.unit, &state.rateRung);
        const double fractionPerSecond = ended ? static_cast<double>(shot.value) / shot.elapsed : shot.rate;
        if (const auto known = amounts(shot))
            return formatRate(fractionPerSecond * known->second, shot.unit, &state.rateRung);
        return formatRate(fractionPerSecond * 100.0, "%", &state.rateRung);
    }

    static std::string left(const BarSnapshot &shot, const BarLayout &layout) {
        if (shot.end == BarEnd::cancelled) return "cancelled";
        if (shot.end == BarEnd::stopped) return "stopped";
        if (shot.end == BarEnd::completed) return "in " + formatDuration(shot.elapsed);
        if (shot.noEstimate) return layout.has(BarField::elapsed) ? std::string() : formatDuration(shot.elapsed);
        return shot.left ? formatDuration(*shot.left) + " left" : std::string();
    }

    static std::string count(const BarSnapshot &shot) {
        if (shot.noEstimate) return std::string(); // the bar's place shows it
        const auto known = amounts(shot);
        return known ? formatCount(known->first, known->second, shot.unit) : std::string();
    }

    using Shown = std::array<bool, kBarFields>;

    // A blank literal goes with the field after it; other text stays.
    static bool keepsLiteral(const BarLayout &layout, std::size_t p, const Shown &shown) {
        const auto &pieces = layout.pieces();
        if (pieces[p].text.find_first_not_of(' ') != std::string::npos) return true;
        if (p + 1 < pieces.size() && pieces[p + 1].field) return shown[index(*pieces[p + 1].field)];
        return true;
    }

    static std::string barText(const BarSnapshot &shot, int cells) {
        if (shot.noEstimate) {
            std::string text = formatAmount(shot.done, shot.unit);
            text.resize(static_cast<std::size_t>(std::max(cells, static_cast<int>(text.size()))), ' ');
            return text;
        }
        const int filled = std::clamp(static_cast<int>(std::floor(shot.value * static_cast<float>(cells))), 0, cells);
        std::string text = "[";
        text.append(static_cast<std::size_t>(filled), '#');
        text.append(static_cast<std::size_t>(cells - filled), '.');
        text += ']';
        return text;
    }
};

inline std::string composeTerminalLine(const BarSnapshot &shot, const BarLayout &layout, BarLineState &state) {
    return BarLine::terminal(shot, layout, state);
}
inline std::string composePlainLine(const BarSnapshot &shot, const BarLayout &layout, BarLineState &state) {
    return BarLine::plain(shot, layout, state);
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_BAR_LINE_HPP */
