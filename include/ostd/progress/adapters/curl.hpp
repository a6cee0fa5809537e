// SPDX-License-Identifier: MIT
/*
 * ostd/progress/adapters/curl.hpp: a libcurl transfer reported into a tracker block.
 *
 * TransferProgress is a CURLOPT_XFERINFOFUNCTION callback: the bytes
 * transferred, as a fraction of the total once libcurl knows it, become a
 * share of the block's work. A negative status from the client's callback,
 * or a stop request (progress::stopRequested()), makes it return non-zero,
 * so libcurl aborts the transfer with CURLE_ABORTED_BY_CALLBACK, and the
 * adapter throws the status once libcurl has returned.
 *
 *     if (block.estimateOnly()) { block.reportEstimate(1.0); return; } // the transfer's share
 *     progress::curl::TransferProgress reporting{block, 1.0, url};
 *     CURLcode result = reporting.perform(easy); // throws the client's cancel
 *
 * perform() sets the callback on the handle, runs curl_easy_perform and
 * takes the callback off again before it returns: the adapter touches the
 * handle only inside that call, so the handle and the adapter may end in
 * either order. A caller that drives the transfer itself (the multi
 * interface) sets function() and argument() on the handle, takes them off
 * again, and calls finish(result, easy).
 *
 * What counts as the download: the body of the final response. Over HTTP
 * the body of a redirect or of an error response (status 300 or more) is
 * not reported, and a transfer whose final response has a status of 400 or
 * more is a failure: perform() and finish(result, easy) return
 * CURLE_HTTP_RETURNED_ERROR for it (as CURLOPT_FAILONERROR would), and the
 * rest of the share is not reported. A body without a known length (a
 * chunked response) reports nothing while it arrives and its whole share
 * once it has arrived.
 *
 * A stalled server: libcurl calls the callback about once a second while no
 * data moves, so a stop request ends the transfer within about a second.
 * The client's own cancel needs a notification to answer, and a stall sends
 * none: a client that must stop a stalled transfer requests the stop.
 *
 * Header-only; include it where libcurl's headers are found and link libcurl.
 */
#ifndef OSTD_PROGRESS_CURL_HPP
#define OSTD_PROGRESS_CURL_HPP

#include <cstddef>
#include <string_view>

#include <curl/curl.h>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/adapters/fraction_share.hpp"

namespace ostd::progress::curl {

/* Which of libcurl's counts is the transfer's progress. */
enum class Direction { download, upload };

/* Reports one transfer into a block as `share` of its work. One object per
 * transfer. `label`, if not empty, is on the thread's label path for the
 * object's lifetime. It never touches a handle outside perform() and
 * finish(). */
class TransferProgress {
  public:
    /* `share` units of `block`'s work for the transfer, counted in `direction`. */
    TransferProgress(TrackerScope &block, double share, std::string_view label = {},
                     Direction direction = Direction::download) noexcept
        : label_(label), share_(block, share), direction_(direction) {}
    TransferProgress(const TransferProgress &) = delete;
    TransferProgress &operator=(const TransferProgress &) = delete;

    /* Runs the transfer set up on `easy` with this object as its
     * transfer-info callback (the progress meter on), then takes the
     * callback off the handle and returns as finish(result, easy): throws
     * the client's cancel or the stop request's status; returns the result,
     * CURLE_HTTP_RETURNED_ERROR for an HTTP status of 400 or more. */
    CURLcode perform(CURL *easy) {
        CURLcode result = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, function());
        if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, argument());
        if (result == CURLE_OK) result = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        easy_ = easy;
        if (result == CURLE_OK) result = curl_easy_perform(easy);
        easy_ = nullptr;
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void *>(nullptr));
        return finish(result, easy);
    }

    /* The callback and its data, for a caller that sets them itself. Such a
     * transfer has no handle for the callback to ask, so the bodies of
     * redirects and error responses count as download. */
    curl_xferinfo_callback function() const noexcept { return &TransferProgress::transferInfo; }
    /* The data to hand to libcurl beside function() (CURLOPT_XFERINFODATA). */
    void *argument() noexcept { return this; }

    /* After a transfer driven by the caller, with its result and, for the
     * HTTP verdict, its handle (null: none). A completed transfer reports
     * what is left of the share and returns CURLE_OK, even when the client
     * cancelled after libcurl had finished; an HTTP status of 400 or more
     * returns CURLE_HTTP_RETURNED_ERROR and reports nothing more; an
     * aborted transfer throws the client's status (or its callable's
     * exception, or the stop request's status); any other failure of
     * libcurl's throws the cancel if there was one, else is returned. */
    CURLcode finish(CURLcode result, CURL *easy = nullptr) {
        if (result == CURLE_OK && easy != nullptr && httpFailed(easy)) result = CURLE_HTTP_RETURNED_ERROR;
        share_.finish(result == CURLE_OK);
        return result;
    }

    /* The client's first negative status (or the stop request's), else the
     * last report's. */
    Status status() const noexcept { return share_.status(); }
    /* True once the client cancelled or a stop was requested. */
    bool cancelled() const noexcept { return share_.cancelled(); }
    /* The part of the share reported so far. */
    double reported() const noexcept { return share_.reported(); }

  private:
    // libcurl reports the scheme in upper case ("HTTP", "HTTPS").
    static bool isHttp(CURL *easy) noexcept {
        const char *scheme = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr) return false;
        const auto is = [scheme](const char *name) {
            std::size_t i = 0;
            for (; name[i] != '\0'; ++i)
                if ((scheme[i] | 0x20) != name[i]) return false;
            return scheme[i] == '\0';
        };
        return is("http") || is("https");
    }
    static long responseCode(CURL *easy) noexcept {
        long code = 0;
        if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
        return code;
    }
    static bool httpFailed(CURL *easy) noexcept { return isHttp(easy) && responseCode(easy) >= 400; }

    // The body that is arriving belongs to the final response: over HTTP,
    // before any response (0) or of a 2xx one. A redirect's or an error's
    // body is not the download.
    bool bodyCounts() const noexcept {
        if (easy_ == nullptr || direction_ != Direction::download || !isHttp(easy_)) return true;
        const long code = responseCode(easy_);
        return code == 0 || (code >= 200 && code < 300);
    }

    // What the callback answers libcurl: non-zero aborts the transfer.
    int answer() noexcept {
        if (share_.cancelled()) return 1;
        if (const Status stop = stopStatus(); stop < 0) {
            share_.stop(stop);
            return 1;
        }
        return 0;
    }

    static int transferInfo(void *argument, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                            curl_off_t uploadNow) noexcept {
        auto *self = static_cast<TransferProgress *>(argument);
        const bool download = self->direction_ == Direction::download;
        const curl_off_t total = download ? downloadTotal : uploadTotal;
        const curl_off_t now = download ? downloadNow : uploadNow;
        if (total <= 0 || !self->bodyCounts()) return self->answer(); // no fraction to give, only the stop
        if (total != self->total_) {                                   // a division only when the total changes
            self->total_ = total;
            self->perByte_ = 1.0 / static_cast<double>(total);
        }
        self->share_.reportFraction(static_cast<double>(now) * self->perByte_);
        // With every byte in, the transfer is done but for libcurl's return:
        // a cancel that comes now is too late to save any work.
        if (now >= total) return 0;
        return self->answer();
    }

    LabelScope label_;
    FractionShare share_;
    Direction direction_;
    curl_off_t total_ = 0;
    double perByte_ = 0.0;
    CURL *easy_ = nullptr; // only while perform() runs the transfer
};

} // namespace ostd::progress::curl

#endif /* OSTD_PROGRESS_CURL_HPP */
