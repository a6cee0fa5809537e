// SPDX-License-Identifier: MIT
/*
 * ostd_progress_curl.hpp: a libcurl transfer reported into a tracker block.
 *
 * TransferProgress is a CURLOPT_XFERINFOFUNCTION callback: the bytes
 * transferred, as a fraction of the total once libcurl knows it, become a
 * share of the block's work. A negative status from the client's callback
 * makes it return non-zero, so libcurl aborts the transfer with
 * CURLE_ABORTED_BY_CALLBACK, and finish() throws that status.
 *
 *     if (block.estimateOnly()) { block.reportEstimate(1.0); return; } // the transfer's share
 *     progress::curl::TransferProgress reporting{block, 1.0, url};
 *     reporting.install(easy);
 *     reporting.finish(curl_easy_perform(easy)); // throws the client's cancel
 *
 * Until libcurl knows the total (a server that sends no length, say) the
 * transfer reports nothing; finish() reports the whole share at the end.
 *
 * Header-only; include it where libcurl's headers are found and link libcurl.
 */
#ifndef OSTD_PROGRESS_CURL_HPP
#define OSTD_PROGRESS_CURL_HPP

#include <string_view>

#include <curl/curl.h>

#include "ostd_progress.hpp"
#include "ostd_progress_label.hpp"
#include "ostd_progress_share.hpp"

namespace ostd::progress::curl {

enum class Direction { download, upload };

/* Reports one transfer into a block as `share` of its work. One object per
 * transfer; it must outlive the transfer. `label`, if not empty, is on the
 * thread's label path for the object's lifetime. */
class TransferProgress {
  public:
    TransferProgress(TrackerScope &block, double share, std::string_view label = {},
                     Direction direction = Direction::download) noexcept
        : label_(label), share_(block, share), direction_(direction) {}
    TransferProgress(const TransferProgress &) = delete;
    TransferProgress &operator=(const TransferProgress &) = delete;
    /* Takes the callback off the handle it was installed on: a later
     * transfer on the same handle does not call into a gone object. */
    ~TransferProgress() {
        if (easy_ == nullptr) return;
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, static_cast<void *>(nullptr));
    }

    /* The callback and its data, for a caller that sets them itself. */
    curl_xferinfo_callback function() const noexcept { return &TransferProgress::transferInfo; }
    void *argument() noexcept { return this; }

    /* Sets the easy handle's transfer-info callback to this object and turns
     * its progress meter on, until this object ends. Returns the first
     * failing setopt's code. */
    CURLcode install(CURL *easy) noexcept {
        easy_ = easy;
        CURLcode code = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, function());
        if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, argument());
        if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        return code;
    }

    /* After the transfer, with its result. Throws the client's negative
     * status (or its callable's exception) when it aborted the transfer;
     * after a complete transfer reports what is left of the share. Returns
     * `result`: a failure of libcurl's own is for the caller. */
    CURLcode finish(CURLcode result) {
        if (share_.cancelled() || result == CURLE_OK) share_.finish();
        return result;
    }

    /* The client's first negative status, else the last report's. */
    Status status() const noexcept { return share_.status(); }
    bool cancelled() const noexcept { return share_.cancelled(); }
    /* The part of the share reported so far. */
    double reported() const noexcept { return share_.reported(); }

  private:
    static int transferInfo(void *argument, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                            curl_off_t uploadNow) noexcept {
        auto *self = static_cast<TransferProgress *>(argument);
        const bool download = self->direction_ == Direction::download;
        const curl_off_t total = download ? downloadTotal : uploadTotal;
        const curl_off_t now = download ? downloadNow : uploadNow;
        if (total <= 0) return self->share_.cancelled() ? 1 : 0; // no total yet: no fraction, only the cancel
        if (total != self->total_) {                             // a division only when the total changes
            self->total_ = total;
            self->perByte_ = 1.0 / static_cast<double>(total);
        }
        self->share_.reportFraction(static_cast<double>(now) * self->perByte_);
        return self->share_.cancelled() ? 1 : 0;
    }

    LabelScope label_;
    BlockShare share_;
    Direction direction_;
    curl_off_t total_ = 0;
    double perByte_ = 0.0;
    CURL *easy_ = nullptr; // the handle installed on
};

} // namespace ostd::progress::curl

#endif /* OSTD_PROGRESS_CURL_HPP */
