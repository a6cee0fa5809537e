// SPDX-License-Identifier: MIT
/*
 * ostd_progress_gdal.hpp: GDAL's progress functions and ostd_progress, both ways.
 *
 * BlockProgress is a GDALProgressFunc for a GDAL call made inside a tracked
 * operation: GDAL's fraction becomes work reported into the operation's
 * TrackerScope, as a share of its work, with GDAL's message as the label
 * while it is reported. A negative status from the client's callback makes
 * the function return FALSE, so GDAL stops through its own user-interrupt
 * error (CPLE_UserInterrupt), and finish() throws that status.
 *
 *     if (block.estimateOnly()) { block.reportEstimate(1.0); return; } // the call's share
 *     progress::gdal::BlockProgress reporting{block, 1.0, "translating"};
 *     GDALTranslateOptionsSetProgress(options, reporting.function(), reporting.argument());
 *     GDALDatasetH out = GDALTranslate(path, source, options, nullptr);
 *     reporting.finish(); // throws the client's cancel; GDAL has cleaned up
 *
 * Callback goes the other way: a client that has a GDALProgressFunc (GDAL's
 * own GDALTermProgress, say) installs it as the callback of ostd_progress
 * operations. Its FALSE cancels with a negative status of the client's choice.
 *
 * Header-only; include it where GDAL's headers are found and link GDAL.
 */
#ifndef OSTD_PROGRESS_GDAL_HPP
#define OSTD_PROGRESS_GDAL_HPP

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <cpl_progress.h>

#include "ostd_progress.hpp"
#include "ostd_progress_label.hpp"
#include "ostd_progress_share.hpp"

namespace ostd::progress::gdal {

/* Reports a GDAL call's fraction into a block as `share` of its work. One
 * object per GDAL call; it must outlive the call. `label`, if not empty, is
 * on the thread's label path for the object's lifetime, GDAL's message
 * (when it gives one) inside it while a report of GDAL's is made. */
class BlockProgress {
  public:
    BlockProgress(TrackerScope &block, double share, std::string_view label = {}) noexcept
        : label_(label), share_(block, share) {}
    BlockProgress(const BlockProgress &) = delete;
    BlockProgress &operator=(const BlockProgress &) = delete;

    /* The function and argument to hand to GDAL. */
    GDALProgressFunc function() const noexcept { return &BlockProgress::report; }
    void *argument() noexcept { return this; }

    /* After the GDAL call. Throws the client's negative status (or its
     * callable's exception) when it cancelled the call; otherwise reports
     * what GDAL left of the share and returns 0 or the callback's positive
     * status. A failure of GDAL's own is for the caller to check. */
    Status finish() { return share_.finish(); }

    /* The client's first negative status, else the last report's. */
    Status status() const noexcept { return share_.status(); }
    bool cancelled() const noexcept { return share_.cancelled(); }
    /* The part of the share reported so far. */
    double reported() const noexcept { return share_.reported(); }

  private:
    static int CPL_STDCALL report(double complete, const char *message, void *argument) noexcept {
        auto *self = static_cast<BlockProgress *>(argument);
        if (self->share_.cancelled()) return FALSE; // GDAL called again after the cancel
        const LabelScope gdalMessage{message != nullptr ? std::string_view{message} : std::string_view{}};
        return self->share_.reportFraction(complete) < 0 ? FALSE : TRUE;
    }

    LabelScope label_;
    BlockShare share_;
};

namespace detail {
// Calls a GDALProgressFunc at every notification, with the innermost label
// as its message (copied into a buffer of its own: GDAL wants a C string).
struct CallGdalProgress {
    GDALProgressFunc function;
    void *argument;
    Status cancelStatus;
    char message[256];

    Status operator()(const Notification &notification) {
        // After a cancel GDAL calls its function no more; neither does this
        // at the end of the unwound work, so no "done" follows the cancel.
        if (notification.ended() && !notification.completed()) return 0;
        const std::string_view label = innermostLabel();
        const std::size_t length = std::min(label.size(), sizeof message - 1);
        label.copy(message, length);
        message[length] = '\0';
        const double fraction = std::clamp(static_cast<double>(notification.value()), 0.0, 1.0);
        return function(fraction, length != 0 ? message : nullptr, argument) ? 0 : cancelStatus;
    }
};

inline CallGdalProgress callGdalProgress(GDALProgressFunc function, void *argument, Status cancelStatus) {
    if (function == nullptr) throw std::invalid_argument("ostd::progress::gdal::Callback: null function");
    return CallGdalProgress{function, argument, cancelStatus < 0 ? cancelStatus : -1, {}};
}
} // namespace detail

/* A GDALProgressFunc as the client's callback: install it with a
 * CallbackScope. When the function returns FALSE the notification returns
 * `cancelStatus` (negative; -1 for any other value), and the operation
 * stops with it; the function is not called for the end of work that was
 * cancelled or left by an exception. */
class Callback : public progress::Callback<detail::CallGdalProgress> {
  public:
    explicit Callback(GDALProgressFunc function, void *argument = nullptr, Status cancelStatus = -1)
        : progress::Callback<detail::CallGdalProgress>(detail::callGdalProgress(function, argument, cancelStatus)) {}
};

} // namespace ostd::progress::gdal

#endif /* OSTD_PROGRESS_GDAL_HPP */
