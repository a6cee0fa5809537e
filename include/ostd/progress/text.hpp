// SPDX-License-Identifier: MIT
/*
 * ostd/progress/text.hpp: text from elsewhere made safe and
 * measured for a terminal. Header-only, C++17; the ready bar uses it for
 * every label, file name and message it prints.
 *
 * visible(text) keeps printable UTF-8 as it is and shows the rest, by the
 * one policy of ostd/progress/detail/inert_text.hpp (the UI client and child
 * labels refuse the same characters, and put '?' for them): a control
 * character (C0, DEL, C1) as `\xNN`, a character that changes the direction of
 * the text or breaks the line (bidirectional controls, U+2028, U+2029) or
 * that the terminal cannot print as `\u{XXXX}`, and a byte that is not part of
 * valid UTF-8 as U+FFFD. Nothing in the result is a control character, so no
 * escape sequence survives, and a terminal shows it as written. The bar shows
 * rather than replaces because a person reads it: `\x1b[2J` says what was
 * sent, where '?' would hide it.
 *
 * columns(text) counts the display columns of visible text as the terminal
 * does: two for a wide character (CJK, most emoji), none for a combining mark
 * or another zero-width character. The widths are the C library's wcwidth()
 * under a UTF-8 locale of the library's own (the program's locale is not
 * touched). Where the C library has none (Windows), every character beyond
 * ASCII counts as two columns: a line may then fall short of the width, but
 * never wraps.
 *
 * fitted(text, columns, cut) cuts visible text to at most `columns` on
 * character boundaries, a combining mark staying with its base, with "..."
 * where it was cut: at the start (the end shows), at the end, or in the
 * middle (both ends show).
 */
#ifndef OSTD_PROGRESS_TERMINAL_TEXT_HPP
#define OSTD_PROGRESS_TERMINAL_TEXT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ostd/progress/detail/inert_text.hpp"

#if !defined(_WIN32)
#    include <clocale>
#    include <cwchar>
#    include <locale.h>
#    include <wchar.h>
#    if defined(__APPLE__)
#        include <xlocale.h>
#    endif
/* Defined where the C library has wcwidth() (not on Windows): the widths of
 * characters beyond ASCII then come from it (see the top of the file). */
#    define OSTD_PROGRESS_TEXT_HAS_WCWIDTH 1
#endif

namespace ostd::progress::detail {

#if defined(OSTD_PROGRESS_TEXT_HAS_WCWIDTH)
/* A UTF-8 character-type locale of the library's own, or null. Made once;
 * kept for the process (a locale in use must not be freed). */
inline locale_t utf8Locale() noexcept {
    static const locale_t made = [] {
        for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
            if (locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return locale;
        }
        return static_cast<locale_t>(nullptr);
    }();
    return made;
}

/* The UTF-8 locale on the calling thread for the guard's lifetime. */
class InUtf8Locale {
  public:
    InUtf8Locale() noexcept : locale_(utf8Locale()) {
        if (locale_ != nullptr) before_ = uselocale(locale_);
    }
    ~InUtf8Locale() {
        if (locale_ != nullptr) uselocale(before_);
    }
    InUtf8Locale(const InUtf8Locale &) = delete;
    InUtf8Locale &operator=(const InUtf8Locale &) = delete;
    bool active() const noexcept { return locale_ != nullptr; }

  private:
    locale_t locale_;
    locale_t before_ = nullptr;
};
#else
class InUtf8Locale {
  public:
    bool active() const noexcept { return false; }
};
#endif

/* The columns of one character: -1 for one a terminal cannot print. Under
 * `inLocale` only. */
inline int characterColumns(char32_t code, const InUtf8Locale &inLocale) noexcept {
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return -1;
    if (code < 0x7F) return 1;
#if defined(OSTD_PROGRESS_TEXT_HAS_WCWIDTH)
    if (inLocale.active()) return wcwidth(static_cast<wchar_t>(code));
#endif
    (void)inLocale;
    return 2;
}

inline void appendEscape(std::string &out, const char *format, unsigned code) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, format, code);
    out += escaped;
}

} // namespace ostd::progress::detail

namespace ostd::progress::terminal_text {

/* `text` with every control character, escape sequence, direction control
 * and invalid byte shown visibly instead (see the top of the file). */
inline std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const detail::InUtf8Locale inLocale;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        const char32_t code = detail::decodeUtf8(text, at, length);
        const detail::TextKind kind = detail::kindOf(code);
        if (kind == detail::TextKind::notUtf8) {
            out += "\xEF\xBF\xBD"; // U+FFFD, the replacement character
        } else if (kind == detail::TextKind::control) {
            detail::appendEscape(out, "\\x%02x", static_cast<unsigned>(code));
        } else if (kind == detail::TextKind::direction || detail::characterColumns(code, inLocale) < 0) {
            // What the terminal cannot print is shown too: it is the
            // terminal's, not the policy's, so the bar alone knows it.
            detail::appendEscape(out, "\\u{%04x}", static_cast<unsigned>(code));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

/* The display columns of visible text. */
inline int columns(std::string_view text) {
    const detail::InUtf8Locale inLocale;
    int total = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        const char32_t code = detail::decodeUtf8(text, at, length);
        const int width = code == detail::kNotUtf8 ? 1 : detail::characterColumns(code, inLocale);
        total += width > 0 ? width : 0;
        at += length;
    }
    return total;
}

/* Where fitted() cuts: at the start (the end shows), at the end, or in the
 * middle (both ends show). */
enum class Cut { start, end, middle };

/* Visible `text` cut to at most `columns` display columns on character
 * boundaries, "..." marking the cut (see the top of the file). */
inline std::string fitted(std::string_view text, int columns, Cut cut) {
    if (columns <= 0) return std::string();
    // Clusters: a character and the zero-width ones after it.
    struct Cluster {
        std::size_t from;
        std::size_t to;
        int width;
    };
    std::vector<Cluster> clusters;
    {
        const detail::InUtf8Locale inLocale;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t length = 1;
            const char32_t code = detail::decodeUtf8(text, at, length);
            int width = code == detail::kNotUtf8 ? 1 : detail::characterColumns(code, inLocale);
            if (width < 0) width = 0;
            if (width == 0 && !clusters.empty()) {
                clusters.back().to = at + length;
            } else {
                clusters.push_back({at, at + length, width});
            }
            at += length;
        }
    }
    int total = 0;
    for (const Cluster &cluster : clusters)
        total += cluster.width;
    if (total <= columns) return std::string(text);
    if (columns <= 3) return std::string(static_cast<std::size_t>(columns), '.');
    const int room = columns - 3;
    // How many clusters from the front and the back fit in `front` and `back` columns.
    const auto fromFront = [&](int budget) {
        std::size_t count = 0;
        for (int used = 0; count < clusters.size() && used + clusters[count].width <= budget; ++count)
            used += clusters[count].width;
        return count;
    };
    const auto fromBack = [&](int budget) {
        std::size_t count = 0;
        for (int used = 0; count < clusters.size() && used + clusters[clusters.size() - 1 - count].width <= budget;
             ++count)
            used += clusters[clusters.size() - 1 - count].width;
        return count;
    };
    const auto head = [&](std::size_t count) {
        return count == 0 ? std::string() : std::string(text.substr(0, clusters[count - 1].to));
    };
    const auto tail = [&](std::size_t count) {
        return count == 0 ? std::string() : std::string(text.substr(clusters[clusters.size() - count].from));
    };
    switch (cut) {
    case Cut::start:
        return "..." + tail(fromBack(room));
    case Cut::end:
        return head(fromFront(room)) + "...";
    case Cut::middle:
    default: {
        const std::size_t front = fromFront(room / 2);
        int used = 0;
        for (std::size_t i = 0; i < front; ++i)
            used += clusters[i].width;
        return head(front) + "..." + tail(fromBack(room - used));
    }
    }
}

} // namespace ostd::progress::terminal_text

#endif /* OSTD_PROGRESS_TERMINAL_TEXT_HPP */
