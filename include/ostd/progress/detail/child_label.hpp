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
#include <string_view>

#include "ostd/progress/detail/inert_text.hpp"

namespace ostd::progress::detail {

// Text from the child is the child's: it reaches this process's labels
// inert (ostd/progress/detail/inert_text.hpp: a control, a direction control
// or a byte of broken UTF-8 becomes '?'), at most this long, cut between
// characters.
inline constexpr std::size_t kChildLabelBytes = 256;

// What of a child's label travels and is shown: a bounded, inert text.
inline std::string childLabelText(std::string_view text) {
    char inert[kChildLabelBytes + 1];
    std::size_t used = 0;
    appendInert(inert, kChildLabelBytes, used, text);
    return std::string(inert, used);
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_LABEL_HPP */
