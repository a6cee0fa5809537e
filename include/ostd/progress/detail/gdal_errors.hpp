// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/gdal_errors.hpp: GDAL's error messages of a call kept
 * for that call instead of printed, from whichever of GDAL's threads raised
 * them. Internal to ostd/progress/adapters/gdal.hpp; nothing here is meant to
 * be used directly, apart from gdal::Message, which BlockProgress::messages()
 * hands out.
 *
 * GDAL's error handlers are per thread, with one handler for the whole
 * process behind them: a thread with no handler of its own (a worker thread
 * of a multithreaded warp) raises into the process's. While at least one
 * call is captured, that handler is a router: a message from a thread that
 * works for a captured call goes to that call's capture, any other goes on to
 * the handler that was there before.
 */
#ifndef OSTD_PROGRESS_DETAIL_GDAL_ERRORS_HPP
#define OSTD_PROGRESS_DETAIL_GDAL_ERRORS_HPP

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cpl_error.h>

namespace ostd::progress::gdal {

/* A message GDAL raised during a call made through BlockProgress::run(). */
struct Message {
    CPLErr type;        // CE_Warning, CE_Failure, CE_Fatal
    CPLErrorNum number; // CPLE_UserInterrupt, CPLE_OpenFailed, ...
    std::string text;   // as GDAL wrote it: untrusted, print it inert
};

} // namespace ostd::progress::gdal

namespace ostd::progress::detail {

/* The messages of one GDAL call: the first few of them, and the first
 * failure apart, which becomes the caller's last error once the call is over.
 * keep() runs on GDAL's threads inside GDAL's C frames: nothing leaves it. */
class GdalErrorCapture {
  public:
    static constexpr std::size_t kMaxMessages = 64;

    void keep(CPLErr type, CPLErrorNum number, const char *text, bool onlyIfNoFailure = false) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (onlyIfNoFailure && failed_) return;
        try {
            gdal::Message message{type, number, text != nullptr ? text : ""};
            if (type >= CE_Failure && !failed_) {
                failure_ = message;
                failed_ = true;
            }
            if (messages_.size() < kMaxMessages) messages_.push_back(std::move(message));
        } catch (...) { // no memory for the text: the message is dropped
        }
    }

    /* On the caller's thread once the call's threads are done with it: the
     * first failure, from any of them, as this thread's last error. */
    void handOver() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) CPLErrorSetState(failure_.type, failure_.number, failure_.text.c_str());
    }

    /* Read once the call has returned: no thread of it adds any more. */
    const std::vector<gdal::Message> &messages() const noexcept { return messages_; }

  private:
    mutable std::mutex mutex_;
    std::vector<gdal::Message> messages_;
    gdal::Message failure_{CE_None, CPLE_None, {}}; // the first of CE_Failure or worse
    bool failed_ = false;
};

/* The process's handler while captures are active. Touched at a call's
 * start and end and per message; never per progress report. */
class GdalErrorRouter {
  public:
    static GdalErrorRouter &instance() {
        static GdalErrorRouter router;
        return router;
    }

    // On the thread that makes the call, a fresh one with no handler stack
    // of GDAL's: there CPLGetErrorHandlerUserData() is the process's
    // handler's own data, which that handler reads back when it is passed a
    // message.
    void enter(GdalErrorCapture *capture) noexcept {
        const std::lock_guard<std::mutex> installing(installMutex_);
        if (calls_++ == 0) {
            void *data = CPLGetErrorHandlerUserData();
            // GDAL may hold its own lock while it calls a handler, and the
            // router takes activeMutex_ there: GDAL is never called under it.
            CPLErrorHandler previous = CPLSetErrorHandlerEx(&GdalErrorRouter::route, data);
            const std::lock_guard<std::mutex> lock(activeMutex_);
            previous_ = previous;
            previousData_ = data;
        }
        const std::lock_guard<std::mutex> lock(activeMutex_);
        try {
            active_.push_back(capture);
        } catch (...) { // no memory: the call's messages go where the others go
        }
    }

    void leave(GdalErrorCapture *capture) noexcept {
        const std::lock_guard<std::mutex> installing(installMutex_);
        CPLErrorHandler previous = nullptr;
        void *data = nullptr;
        {
            const std::lock_guard<std::mutex> lock(activeMutex_);
            const auto found = std::find(active_.begin(), active_.end(), capture);
            if (found != active_.end()) active_.erase(found);
            previous = previous_;
            data = previousData_;
        }
        if (--calls_ == 0) CPLSetErrorHandlerEx(previous, data);
    }

    // The capture the calling thread works for, if any: set by the thread
    // that makes the call and by every thread GDAL reports progress from.
    static GdalErrorCapture *&threadCapture() noexcept {
        thread_local GdalErrorCapture *capture = nullptr;
        return capture;
    }

  private:
    static void CPL_STDCALL route(CPLErr type, CPLErrorNum number, const char *text) {
        GdalErrorRouter &router = instance();
        GdalErrorCapture *capture = threadCapture();
        CPLErrorHandler previous = nullptr;
        {
            const std::lock_guard<std::mutex> lock(router.activeMutex_);
            const auto found = std::find(router.active_.begin(), router.active_.end(), capture);
            if (capture != nullptr && found != router.active_.end() && type != CE_Debug) {
                capture->keep(type, number, text);
                return;
            }
            previous = router.previous_;
        }
        if (previous != nullptr) previous(type, number, text);
    }

    std::mutex installMutex_; // calls_ and the process's handler
    int calls_ = 0;
    std::mutex activeMutex_; // the rest
    std::vector<GdalErrorCapture *> active_;
    CPLErrorHandler previous_ = nullptr;
    void *previousData_ = nullptr;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_GDAL_ERRORS_HPP */
