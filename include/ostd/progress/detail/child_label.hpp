// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_label.hpp: a label that came from another
 * program, made inert before it is sent or shown. Internal: both ends of the
 * child protocol call childLabelText(), the one place that decides what of a
 * child's label survives.
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_LABEL_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_LABEL_HPP

#include <cstddef>
#include <string>

namespace ostd::progress::detail {

// Text from the child is the child's: control characters never reach this
// process's labels (a terminal would run them). They become '?'.
inline void keepPrintable(std::string &text) {
    for (char &c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
}

// What of a child's label travels and is shown: a bounded, inert text.
inline std::string childLabelText(std::string text) {
    constexpr std::size_t kLimit = 256;
    if (text.size() > kLimit) text.resize(kLimit);
    keepPrintable(text);
    return text;
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_LABEL_HPP */
