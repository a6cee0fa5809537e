// SPDX-License-Identifier: MIT
/*
 * ostd/progress/adapters/gdal.hpp: GDAL's progress functions and ostd_progress, both ways.
 *
 * BlockProgress is a GDALProgressFunc for a GDAL call made inside a tracked
 * operation: GDAL's fraction becomes work reported into the operation's
 * TrackerScope, as a share of its work, with GDAL's message as the label
 * while it is reported. A negative status from the client's callback, or a
 * stop request, makes the function return FALSE, so GDAL stops through its
 * own user-interrupt error (CPLE_UserInterrupt), and the adapter throws the
 * status once GDAL has returned.
 *
 *     if (block.estimateOnly()) { block.reportEstimate(1.0); return; } // the call's share
 *     progress::gdal::BlockProgress reporting{block, 1.0, "warping"};
 *     reporting.removeOnCancel(path);
 *     GDALWarpAppOptionsSetProgress(options, reporting.function(), reporting.argument());
 *     GDALDatasetH out = reporting.run([&] { return GDALWarp(path, nullptr, 1, &source, options, nullptr); });
 *     if (out == nullptr) throw std::runtime_error(CPLGetLastErrorMsg()); // GDAL's own failure
 *
 * GDAL calls its progress function on the thread it likes: a multithreaded
 * warp (-multi) calls it on its worker threads. The client's callback runs
 * on the operation's thread only: run() makes the GDAL call on a thread of
 * its own while the operation's thread waits and relays GDAL's fraction and
 * message as they arrive, so the client hears them with the operation's
 * labels and its answer reaches GDAL's next call. GDAL's error messages are
 * kept, not printed (messages()): those of the thread that makes the call
 * and those of GDAL's worker threads from their first progress report on.
 * The first failure becomes the calling thread's last error
 * (CPLGetLastErrorNo(), CPLGetLastErrorMsg()). The thread that makes the
 * call starts with the calling thread's thread-local GDAL options
 * (CPLSetThreadLocalConfigOption): the call sees what it would see there.
 * A GDAL call made by the caller itself, with finish(succeeded) after it, is
 * relayed only when it reports on the calling thread; reports from other
 * threads wait for the next one there, or for finish().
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
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_progress.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/adapters/fraction_share.hpp"
#include "ostd/progress/detail/gdal_callback.hpp"
#include "ostd/progress/detail/gdal_errors.hpp"

namespace ostd::progress::gdal {

// gdal::Message, what messages() holds, comes with the error capture
// (ostd/progress/detail/gdal_errors.hpp).

/* Reports a GDAL call's fraction into a block as `share` of its work. One
 * object per GDAL call, made on the operation's thread; it must outlive the
 * call. `label`, if not empty, is on the thread's label path for the
 * object's lifetime, GDAL's message (when it gives one) inside it while a
 * report of GDAL's is made. */
class BlockProgress {
  public:
    /* `share` units of `block`'s work for one GDAL call. */
    BlockProgress(TrackerScope &block, double share, std::string_view label = {}) noexcept
        : label_(label), share_(block, share), owner_(std::this_thread::get_id()),
          ownerStop_(progress::detail::threadState().stop) {
        CPLErrorReset();
    }
    BlockProgress(const BlockProgress &) = delete;
    BlockProgress &operator=(const BlockProgress &) = delete;

    /* The function and argument to hand to GDAL. */
    GDALProgressFunc function() const noexcept { return &BlockProgress::report; }
    /* The argument to hand to GDAL beside function(). */
    void *argument() noexcept { return this; }

    /* The output the call is to create: when the call is cancelled and
     * fails, and `path` did not exist before this, it is removed again with
     * GDALDeleteDataset through the driver that recognises it (which
     * removes the files the driver counts as the dataset's), and the file
     * itself with VSIUnlink if that left it. An output that existed before
     * is left as GDAL left it. */
    void removeOnCancel(std::string path) {
        VSIStatBufL stat;
        outputExisted_ = VSIStatL(path.c_str(), &stat) == 0;
        output_ = std::move(path);
    }

    /* Makes the GDAL call `call()` (with function() and argument() as its
     * progress) on a thread of its own and relays its progress on this
     * thread until it returns; then as finish(succeeded), where a null
     * result, or a CPLErr of CE_Failure or worse, is a failure. Returns the
     * call's result; throws the client's cancel (or the stop request's
     * status), and an exception of the call itself. GDAL's messages on the
     * call's threads are kept (messages()) rather than printed; the first
     * failure among them (or GDAL's user interrupt after a cancel) is this
     * thread's last GDAL error when run() returns or throws. The call's
     * thread has this thread's thread-local GDAL options. */
    template <class Call> std::invoke_result_t<Call &> run(Call &&call) {
        using Result = std::invoke_result_t<Call &>;
        static_assert(std::is_pointer_v<Result> || std::is_same_v<Result, CPLErr> || std::is_same_v<Result, bool>,
                      "run() takes a GDAL call returning a handle, a CPLErr or a bool");
        Result result{};
        std::exception_ptr thrown;
        bool returned = false;
        {
            Helper helper{*this, [&] {
                              try {
                                  result = std::invoke(call);
                                  returned = true;
                              } catch (...) {
                                  thrown = std::current_exception();
                                  if (!thrown) throw; // the helper thread ending: it goes on unwinding
                              }
                          }};
            relayUntil(helper);
        }
        if (thrown) {
            handOverErrors();
            std::rethrow_exception(thrown);
        }
        if (!returned) { // the call's thread ended inside it (pthread_exit, a cancellation)
            finish(false);
            throw std::runtime_error("ostd::progress::gdal: the thread making the GDAL call ended inside it");
        }
        if constexpr (std::is_pointer_v<Result>) {
            finish(result != nullptr);
        } else if constexpr (std::is_same_v<Result, CPLErr>) {
            finish(result == CE_None || result == CE_Warning || result == CE_Debug);
        } else {
            finish(result);
        }
        return result;
    }

    /* After a GDAL call made by the caller, with whether it succeeded (a
     * dataset handle, CE_None). Relays what GDAL reported from other
     * threads. A call that succeeded reports the rest of the share and
     * returns 0 or the callback's positive status, even when the client
     * cancelled after GDAL's last check. A call that failed reports nothing
     * more; when it was cancelled it removes the output (removeOnCancel),
     * makes sure this thread's last GDAL error says so (CPLE_UserInterrupt
     * where GDAL raised it on another thread) and throws the client's
     * status; otherwise it returns 0, GDAL's failure being the caller's. */
    Status finish(bool succeeded) {
        relayPending();
        if (!share_.cancelled() && answeredFalse_.load()) {
            // GDAL was stopped for a stop request, heard on one of its threads.
            const Status stop = progress::detail::stopStatusOf(ownerStop_);
            share_.stop(stop < 0 ? stop : kStatusCancelled);
        }
        if (!succeeded && share_.cancelled()) {
            // The removal calls GDAL, which clears this thread's error state.
            const CPLErr type = CPLGetLastErrorType();
            const CPLErrorNum number = CPLGetLastErrorNo();
            const std::string text = CPLGetLastErrorMsg();
            removeOutput();
            CPLErrorSetState(type, number, text.c_str());
        }
        handOverErrors();
        if (!succeeded && share_.cancelled() && CPLGetLastErrorNo() == CPLE_None)
            CPLErrorSetState(CE_Failure, CPLE_UserInterrupt, "User terminated");
        return share_.finish(succeeded);
    }

    /* As finish(succeeded), where the call failed if the client cancelled
     * or GDAL's last error on this thread is a failure (CE_Failure or
     * worse); the adapter clears that error state when it is made, as
     * GDAL's own calls do when they start. Prefer finish(succeeded): a
     * failure that GDAL raised on another of its threads is not seen here. */
    Status finish() { return finish(!share_.cancelled() && CPLGetLastErrorType() < CE_Failure); }

    /* The client's first negative status (or the stop request's), else the
     * last report's. */
    Status status() const noexcept { return share_.status(); }
    /* True once the client cancelled or a stop was requested. */
    bool cancelled() const noexcept { return share_.cancelled(); }
    /* The part of the share reported so far. */
    double reported() const noexcept { return share_.reported(); }
    /* GDAL's messages during run(), at most the first 64. */
    const std::vector<Message> &messages() const noexcept { return errors_.messages(); }

  private:
    static constexpr std::size_t kMessageSize = 256;
    static constexpr double kWaitStep = 0.001;

    // The thread that makes the GDAL call for run(): it works for this call
    // in the error router's eyes, and its end wakes the relay. While it
    // runs, GDAL's threads wait at a report that raises the fraction by a
    // thousandth or more (kWaitStep) for the client's answer to it: the
    // cancel stops GDAL at the report it answered, and no report is lost to
    // a call that ends first. Joined on every way out, a forced
    // unwind of the operation's thread included, with GDAL told to stop and
    // its waiting reports let go first.
    class Helper {
      public:
        template <class Body> Helper(BlockProgress &owner, Body body) : owner_(owner) {
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                owner_.relaying_ = true;
                owner_.callDone_ = false; // a second run() of the same object
                owner_.waitedAt_ = -1.0;
            }
            try {
                start(std::move(body));
            } catch (...) { // no thread: no report is to wait for a relay
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                owner_.relaying_ = false;
                throw;
            }
        }
        // Left early (an exception on the relaying thread): GDAL is told to
        // stop and its waiting reports are let go before the join.
        ~Helper() {
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                if (!owner_.callDone_) owner_.cancel_.store(kStatusCancelled);
                owner_.relaying_ = false;
                owner_.answered_.notify_all();
            }
            thread_.join();
        }
        Helper(const Helper &) = delete;
        Helper &operator=(const Helper &) = delete;

      private:
        // A copy of GDAL's list of the caller's thread-local options.
        struct FreeOptions {
            void operator()(char **options) const noexcept { CSLDestroy(options); }
        };
        using Options = std::unique_ptr<char *, FreeOptions>;

        template <class Body> void start(Body body) {
            // The caller's per-thread settings (credentials, cache sizes,
            // debug switches) are meant for this call: the thread that makes
            // it starts with a copy of them.
            thread_ = std::thread([this, body, options = Options(CPLGetThreadLocalConfigOptions())]() mutable {
                if (options) CPLSetThreadLocalConfigOptions(options.get()); // GDAL keeps a copy of its own
                options.reset();
                progress::detail::GdalErrorRouter::instance().enter(&owner_.errors_);
                progress::detail::GdalErrorRouter::threadCapture() = &owner_.errors_;
                // On every way out, the thread's own end by unwinding
                // included: the relay waits for callDone_.
                struct Done {
                    BlockProgress &owner;
                    ~Done() {
                        progress::detail::GdalErrorRouter::threadCapture() = nullptr;
                        progress::detail::GdalErrorRouter::instance().leave(&owner.errors_);
                        CPLSetThreadLocalConfigOptions(nullptr); // GDAL's copy, not left to the thread's end
                        std::lock_guard<std::mutex> lock(owner.mutex_);
                        owner.callDone_ = true;
                        owner.wake_.notify_one();
                    }
                } done{owner_};
                body();
                // A failure GDAL recorded without raising it.
                if (CPLGetLastErrorType() >= CE_Failure)
                    owner_.errors_.keep(CPLGetLastErrorType(), CPLGetLastErrorNo(), CPLGetLastErrorMsg(), true);
            });
        }
        BlockProgress &owner_;
        std::thread thread_;
    };

    void relayUntil(Helper &) {
        for (;;) {
            bool done = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return callDone_ || pending_.load(std::memory_order_relaxed); });
                done = callDone_;
            }
            relayPending();
            if (done) return;
        }
    }

    // On the operation's thread: what GDAL reported elsewhere since the last
    // relay, under GDAL's message, into the block; then the reports that
    // wait for it are answered.
    void relayPending() noexcept {
        if (!pending_.load(std::memory_order_acquire)) return;
        double fraction = 0.0;
        char message[kMessageSize];
        std::uint64_t taken = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fraction = mailFraction_;
            std::memcpy(message, mailMessage_, kMessageSize);
            pending_.store(false, std::memory_order_relaxed);
            taken = posted_;
        }
        deliver(fraction, message);
        std::lock_guard<std::mutex> lock(mutex_);
        answeredUpTo_ = taken;
        answered_.notify_all();
    }

    void deliver(double fraction, const char *message) noexcept {
        if (share_.cancelled()) return;
        const LabelScope gdalMessage{message != nullptr ? std::string_view{message} : std::string_view{}};
        const Status status = share_.reportFraction(fraction);
        if (status < 0) cancel_.store(status, std::memory_order_release);
    }

    // What GDAL's next call of the function answers: FALSE stops it.
    bool stopped() const noexcept {
        return cancel_.load(std::memory_order_acquire) < 0 || progress::detail::stopStatusOf(ownerStop_) < 0;
    }

    static int CPL_STDCALL report(double complete, const char *message, void *argument) noexcept {
        auto *self = static_cast<BlockProgress *>(argument);
        if (std::this_thread::get_id() == self->owner_) {
            self->relayPending();
            self->deliver(complete, message);
        } else {
            progress::detail::GdalErrorRouter::threadCapture() = &self->errors_; // its errors are this call's
            std::unique_lock<std::mutex> lock(self->mutex_);
            if (complete > self->mailFraction_) self->mailFraction_ = std::min(complete, 1.0);
            const std::size_t length = message != nullptr ? std::strlen(message) : 0;
            const std::size_t kept = std::min(length, kMessageSize - 1);
            if (kept != 0) std::memcpy(self->mailMessage_, message, kept);
            self->mailMessage_[kept] = '\0';
            const std::uint64_t mine = ++self->posted_;
            self->pending_.store(true, std::memory_order_release);
            self->wake_.notify_one();
            // A round trip between two threads costs tens of microseconds:
            // only a rise of a thousandth of the call (or its end) waits for
            // its answer, and a report between two such goes with the next.
            if (complete >= 1.0 || complete - self->waitedAt_ >= kWaitStep) {
                self->waitedAt_ = complete;
                self->answered_.wait(lock, [self, mine] { return !self->relaying_ || self->answeredUpTo_ >= mine; });
            }
        }
        if (!self->stopped()) return TRUE;
        self->answeredFalse_.store(true, std::memory_order_relaxed);
        return FALSE;
    }

    // On the operation's thread once the call has returned.
    void handOverErrors() { errors_.handOver(); }

    void removeOutput() noexcept {
        if (output_.empty() || outputExisted_) return;
        CPLPushErrorHandler(CPLQuietErrorHandler); // a partial file that no driver opens is no news
        if (GDALDriverH driver = GDALIdentifyDriver(output_.c_str(), nullptr)) GDALDeleteDataset(driver, output_.c_str());
        VSIStatBufL stat;
        if (VSIStatL(output_.c_str(), &stat) == 0) VSIUnlink(output_.c_str());
        CPLPopErrorHandler();
    }

    LabelScope label_;
    FractionShare share_;
    const std::thread::id owner_;
    const progress::detail::StopLink *const ownerStop_; // the operation's stop requests, read from GDAL's threads
    std::atomic<Status> cancel_{0}; // the client's answer, for GDAL's threads
    std::atomic<bool> answeredFalse_{false};

    // The mailbox from GDAL's other threads to the operation's.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable answered_;
    std::atomic<bool> pending_{false};
    std::uint64_t posted_ = 0;       // reports posted by GDAL's threads
    std::uint64_t answeredUpTo_ = 0; // of which the client has answered
    double waitedAt_ = -1.0;         // the fraction of the last report that waited
    bool relaying_ = false;          // run() relays: a report waits for its answer
    double mailFraction_ = 0.0;
    char mailMessage_[kMessageSize] = {};
    bool callDone_ = false;

    progress::detail::GdalErrorCapture errors_;
    std::string output_;
    bool outputExisted_ = false;
};

/* A GDALProgressFunc as the client's callback: install it with a
 * CallbackScope. When the function returns FALSE the notification returns
 * `cancelStatus` (negative; -1 for any other value), and the operation
 * stops with it; the function is not called for the end of work that was
 * cancelled or left by an exception. */
class Callback : public progress::Callback<progress::detail::CallGdalProgress> {
  public:
    /* Calls `function` with `argument`; FALSE from it stops with `cancelStatus`. */
    explicit Callback(GDALProgressFunc function, void *argument = nullptr, Status cancelStatus = -1)
        : progress::Callback<progress::detail::CallGdalProgress>(
              progress::detail::callGdalProgress(function, argument, cancelStatus)) {}
};

} // namespace ostd::progress::gdal

#endif /* OSTD_PROGRESS_GDAL_HPP */
