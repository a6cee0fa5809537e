// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/gdal_callback.hpp: a GDALProgressFunc called as a
 * client's callable, for gdal::Callback in ostd/progress/adapters/gdal.hpp.
 * Nothing here is meant to be used directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_GDAL_CALLBACK_HPP
#define OSTD_PROGRESS_DETAIL_GDAL_CALLBACK_HPP

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include <cpl_progress.h>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/inert_text.hpp"
#include "ostd/progress/label.hpp"

namespace ostd::progress::detail {
// Calls a GDALProgressFunc at every notification, with the innermost label
// as its message (copied into a buffer of its own: GDAL wants a C string).
struct CallGdalProgress {
    GDALProgressFunc function;
    void *argument;
    Status cancelStatus;
    char message[256];
    int ticks; // GDALTermProgress's line drawn here: the ticks of this run so far

    Status operator()(const Notification &notification) {
        if (function == &GDALTermProgress) return drawTermProgress(notification);
        // After a cancel GDAL calls its function no more; neither does this
        // at the end of the unwound work, so no "done" follows the cancel.
        if (notification.ended() && !notification.completed()) return 0;
        // GDAL's function may print it: inert, and cut between characters.
        std::size_t length = 0;
        ::ostd::progress::detail::appendInert(message, sizeof message - 1, length, innermostLabel());
        message[length] = '\0';
        const double fraction = std::clamp(static_cast<double>(notification.value()), 0.0, 1.0);
        return function(fraction, length != 0 ? message : nullptr, argument) ? 0 : cancelStatus;
    }

    // GDALTermProgress keeps its line's state in a static of its own and
    // starts a new line only once the last one reached its end: after a run
    // that failed it would draw the next run from where that one stopped,
    // on the same line. So its line is drawn here, as it draws it ("0...10
    // ...100 - done."), with a state per run: a run that fails or is
    // cancelled ends its line there, and the next starts a new one at 0.
    Status drawTermProgress(const Notification &notification) {
        if (notification.ended() && !notification.completed()) {
            if (ticks >= 0) std::fputc('\n', stdout);
            std::fflush(stdout);
            ticks = -1;
            return 0;
        }
        if (!notification.ended() && notification.value() == 0.0f) ticks = -1; // a run starts
        const int reached =
            notification.ended() ? 40 : std::clamp(static_cast<int>(notification.value() * 40.0f), 0, 39);
        for (; ticks < reached;) {
            ++ticks;
            if (ticks % 4 == 0) {
                std::fprintf(stdout, "%d", ticks / 4 * 10);
            } else {
                std::fputc('.', stdout);
            }
        }
        if (notification.ended()) {
            std::fputs(" - done.\n", stdout);
            ticks = -1;
        }
        std::fflush(stdout);
        return 0;
    }
};

inline CallGdalProgress callGdalProgress(GDALProgressFunc function, void *argument, Status cancelStatus) {
    if (function == nullptr) throw std::invalid_argument("ostd::progress::gdal::Callback: null function");
    return CallGdalProgress{function, argument, cancelStatus < 0 ? cancelStatus : -1, {}, -1};
}
} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_GDAL_CALLBACK_HPP */
