// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/inert_text.hpp: the one UTF-8 decoder and the one
 * policy for text from outside (labels, file names, units, a child's
 * lines), shared by the bar (ostd/progress/text.hpp), the UI client
 * (ostd/progress/ui.hpp) and child labels (ostd/progress/process.hpp).
 * Nothing here is meant to be used directly.
 *
 * The policy. A printable character passes as it is. Refused:
 *   - the C0 controls U+0000-U+001F and DEL U+007F;
 *   - the C1 controls U+0080-U+009F (U+009B is a terminal's one-character
 *     CSI, as dangerous as ESC [);
 *   - the direction controls U+061C, U+200E, U+200F, U+202A-U+202E and
 *     U+2066-U+2069, which reorder the text around them, and the line and
 *     paragraph separators U+2028 and U+2029;
 *   - every byte that is not part of well-formed UTF-8: a stray
 *     continuation byte, an overlong form, a surrogate, a code point past
 *     U+10FFFF, a sequence cut short. Each such byte is refused alone, and
 *     decoding goes on at the next byte.
 * A cut to a size never splits a character.
 *
 * How a refused character is rendered is the reader's: text bound for a
 * terminal and a person (the bar) shows it, `\x1b`, `\u{202e}` or U+FFFD,
 * so that what was sent can be read back; text kept for a program (the UI
 * client's label, a child's label on the parent's label path) gets one '?'
 * for each refused character or byte, so that it never grows (a cut to a
 * byte size stays within it) and nothing in it has to be undone.
 */
#ifndef OSTD_PROGRESS_INERT_TEXT_HPP
#define OSTD_PROGRESS_INERT_TEXT_HPP

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ostd::progress::detail {

/* What decodeUtf8() gives for a byte that starts no well-formed sequence. */
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

/* The character at `at`, with its length in bytes; or kNotUtf8 and a length
 * of one for a byte that starts no well-formed sequence. */
inline char32_t decodeUtf8(std::string_view text, std::size_t at, std::size_t &length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    length = 1;
    if (lead < 0x80) return lead;
    std::size_t size = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return kNotUtf8;
    }
    if (size > text.size() - at) return kNotUtf8;
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return kNotUtf8;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kNotUtf8;
    length = size;
    return code;
}

inline void appendUtf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

/* What the policy above makes of one decoded character. */
enum class TextKind : unsigned char {
    printable, // passes as it is
    control,   // C0, DEL, C1
    direction, // a direction control, a line or paragraph separator
    notUtf8,   // a byte of no well-formed sequence
};

constexpr TextKind kindOf(char32_t code) noexcept {
    if (code == kNotUtf8) return TextKind::notUtf8;
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return TextKind::control;
    if (code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
        (code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029)
        return TextKind::direction;
    return TextKind::printable;
}

/* Appends `text` to `out`, which holds `used` of `capacity` bytes, as text
 * kept for a program: every refused character or byte becomes one '?'. A
 * character that does not fit is not cut: the copy stops before it.
 * Returns false when something was left out. No allocation: the UI client
 * calls it inside a notification. */
inline bool appendInert(char *out, std::size_t capacity, std::size_t &used, std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead >= 0x20 && lead < 0x7F) { // printable ASCII, the common case
            if (used == capacity) return false;
            out[used++] = static_cast<char>(lead);
            ++at;
            continue;
        }
        std::size_t length = 1;
        const char32_t code = decodeUtf8(text, at, length);
        const bool passes = kindOf(code) == TextKind::printable;
        const std::size_t written = passes ? length : 1;
        if (written > capacity - used) return false;
        if (passes) {
            std::memcpy(out + used, text.data() + at, length);
        } else {
            out[used] = '?';
        }
        used += written;
        at += length;
    }
    return true;
}

/* `text` kept for a program (see appendInert), at most `capacity` bytes. */
inline std::string inertCopy(std::string_view text, std::size_t capacity) {
    std::string out(text.size() < capacity ? text.size() : capacity, '\0');
    std::size_t used = 0;
    appendInert(out.data(), out.size(), used, text);
    out.resize(used);
    return out;
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_INERT_TEXT_HPP */
