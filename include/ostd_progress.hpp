/*
 * ostd_progress.hpp: a header-only C++ layer over ostd_progress.h.
 *
 * Scopes enter a block in their constructor and exit it in their destructor,
 * so an exception or an early return never leaves a block entered. A negative
 * status becomes an ostd::progress::Error carrying it unchanged; zero and
 * positive statuses are returned. Every C record stays reachable through
 * native(), and check() turns any C status into the same C++ form.
 *
 *     ostd::progress::Callback bar{[](const ostd_progress &p) { draw(p.value); return 0; }};
 *     ostd::progress::CallbackScope listening{bar};
 *     copyFiles(); // an operation that reports through ostd::progress::twoPass
 *
 * Everything here is inline: the layer adds nothing to the library's exports.
 * Needs C++17.
 */
#ifndef OSTD_PROGRESS_HPP
#define OSTD_PROGRESS_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "ostd_progress.h"

namespace ostd::progress {

using Status = std::int32_t;

/* Returned to the library by a Callback whose callable threw; the exception
 * itself is rethrown by check() once the C calls have returned. */
inline constexpr Status kStatusCallbackThrew = std::numeric_limits<Status>::min();

/* A negative status, from the system layer or from the client's callback. */
class Error : public std::runtime_error {
  public:
    explicit Error(Status status)
        : std::runtime_error("ostd_progress: failure status " + std::to_string(status)), status_(status) {}
    /* The C status, unchanged. */
    Status status() const noexcept { return status_; }

  private:
    Status status_;
};

namespace detail {
// The first exception thrown by a callable during the current C call. The
// library unwinds by status; check() rethrows it at the C++ boundary.
// A function's own thread_local: MinGW cannot link an inline thread_local
// variable with a destructor that several translation units use.
inline std::exception_ptr &pendingException() noexcept {
    thread_local std::exception_ptr pending;
    return pending;
}

inline void dropPendingException(Status status) noexcept {
    if (status == kStatusCallbackThrew) pendingException() = nullptr;
}
} // namespace detail

/* Returns a zero or positive status; throws for a negative one: the callable's
 * own exception for kStatusCallbackThrew, else Error(status). */
inline Status check(Status status) {
    if (status >= 0) return status;
    if (status == kStatusCallbackThrew && detail::pendingException()) {
        std::rethrow_exception(std::exchange(detail::pendingException(), nullptr));
    }
    throw Error(status);
}

/* ---- Callback adapter ----------------------------------------------------
 * Holds any callable taking `const ostd_progress &` (or the float value) and
 * returning a status or nothing (0). The C record it gives points back at this
 * object through params.userPointer, so the object must outlive every callback
 * scope entered with it, and it cannot be copied or moved. The library hands
 * the params over from the start notification on; a notification sent before
 * any start carries no params and is passed by. */
template <class F> class Callback {
  public:
    explicit Callback(F function) : function_(std::forward<F>(function)) {
        ostd_progressCallback_construct(&record_);
        record_.function = &Callback::trampoline;
        record_.params.userPointer = this;
    }
    Callback(const Callback &) = delete;
    Callback &operator=(const Callback &) = delete;
    ~Callback() { ostd_progressCallback_destruct(&record_); }

    /* The C callback record, for a callback block. */
    const ostd_progressCallback &native() const noexcept { return record_; }
    F &function() noexcept { return function_; }

  private:
    static Status invoke(F &function, const ostd_progress &progress) {
        if constexpr (std::is_invocable_v<F &, const ostd_progress &>) {
            return toStatus([&] { return std::invoke(function, progress); });
        } else {
            static_assert(std::is_invocable_v<F &, float>, "the callable takes const ostd_progress & or float");
            return toStatus([&] { return std::invoke(function, progress.value); });
        }
    }

    template <class Call> static Status toStatus(Call &&call) {
        using Result = decltype(call());
        if constexpr (std::is_void_v<Result>) {
            call();
            return 0;
        } else {
            static_assert(!std::is_same_v<std::decay_t<Result>, bool>,
                          "return a status (negative cancels), not a bool");
            return static_cast<Status>(call());
        }
    }

    // A C++ exception is kept for check() and becomes a status. Anything else
    // is no C++ exception: the forced unwind of a thread that ends in the
    // callable (cancellation, pthread_exit) or another language's exception.
    // It goes on through the library, hence no noexcept here.
    static Status OSTD_CALL trampoline(ostd_progress *progress) {
        auto *self = static_cast<Callback *>(progress->params.userPointer);
        if (self == nullptr) return 0;
        try {
            return invoke(self->function_, *progress);
        } catch (...) {
            std::exception_ptr thrown = std::current_exception();
            if (!thrown) throw;
            if (!detail::pendingException()) detail::pendingException() = std::move(thrown);
            return kStatusCallbackThrew;
        }
    }

    F function_;
    ostd_progressCallback record_;
};

/* A Callback over any callable, type-erased. */
using AnyCallback = Callback<std::function<Status(const ostd_progress &)>>;

/* ---- Callback scope ------------------------------------------------------- */

/* Installs a callback on the calling thread for its lifetime (a callback
 * block). Inside tracked work that is already running it installs nothing,
 * as the C block does. Throws Error when the entry fails. */
class CallbackScope {
  public:
    /* A C callback record (null: none); the library keeps its own copy. */
    explicit CallbackScope(const ostd_progressCallback *callback) {
        detail::pendingException() = nullptr;
        check(ostd_progressCallbackBlock_constructEnter(&block_, callback));
    }
    template <class F> explicit CallbackScope(const Callback<F> &callback) : CallbackScope(&callback.native()) {}
    template <class F> explicit CallbackScope(const Callback<F> &&) = delete; // the adapter must outlive the scope

    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    ~CallbackScope() {
        ostd_progressCallbackBlock_destruct(&block_);
        detail::pendingException() = nullptr;
    }

    ostd_progressCallbackBlock &native() noexcept { return block_; }

  private:
    ostd_progressCallbackBlock block_{};
};

/* Runs `operation()` with `function` listening on the calling thread and
 * returns what it returns. */
template <class F, class Operation> decltype(auto) withCallback(F &&function, Operation &&operation) {
    Callback<std::decay_t<F>> callback{std::forward<F>(function)};
    CallbackScope listening{callback};
    return std::invoke(std::forward<Operation>(operation));
}

/* ---- Block scopes ---------------------------------------------------------- */

namespace detail {
template <class Block, Status(OSTD_CALL *Destruct)(Block *)> class BlockScope {
  public:
    BlockScope(const BlockScope &) = delete;
    BlockScope &operator=(const BlockScope &) = delete;

    /* Exits now, once: returns 0 or throws for a failing end notification.
     * The block is exited either way; the destructor then does nothing. */
    Status exit() { return check(Destruct(&block_)); }
    bool entered() const noexcept { return block_.entered != 0; }
    Block &native() noexcept { return block_; }
    const Block &native() const noexcept { return block_; }

  protected:
    BlockScope() = default;
    // A destructor cannot throw: the end notification's status is dropped
    // here, so call exit() to see it.
    ~BlockScope() { dropPendingException(Destruct(&block_)); }

    Block block_{};
};
} // namespace detail

/* A mode block: nested code runs in `mode`. */
class ModeScope : public detail::BlockScope<ostd_progressTrackerModeBlock, ostd_progressTrackerModeBlock_destruct> {
  public:
    explicit ModeScope(ostd_progressMode mode) { check(ostd_progressTrackerModeBlock_constructEnter(&block_, mode)); }
};

/* An estimate block: nested code runs as the estimate pass. */
class EstimateScope
    : public detail::BlockScope<ostd_progressTrackerEstimateBlock, ostd_progressTrackerEstimateBlock_destruct> {
  public:
    EstimateScope() { check(ostd_progressTrackerEstimateBlock_constructEnter(&block_)); }
};

/* A tracker block: a scope of tracked work that reports through itself.
 * The constructors throw when the entry fails, the start notification
 * included; the block is then already exited. */
class TrackerScope : public detail::BlockScope<ostd_progressTrackerBlock, ostd_progressTrackerBlock_destruct> {
  public:
    /* Enters in the thread's current mode. */
    TrackerScope() { startStatus_ = check(ostd_progressTrackerBlock_constructEnter(&block_, 1.0, &estimateOnly_)); }
    /* Enters and switches the thread to `mode`. */
    explicit TrackerScope(ostd_progressMode mode) {
        startStatus_ = check(ostd_progressTrackerBlock_constructEnterMode(&block_, 1.0, mode, &estimateOnly_));
    }
    /* Enters in the mode in force outside `outer`. */
    explicit TrackerScope(const ModeScope &outer) {
        startStatus_ =
            check(ostd_progressTrackerBlock_constructEnterModeBlock(&block_, 1.0, &outer.native(), &estimateOnly_));
    }

    /* True in an estimate pass: report the amounts, skip the work. */
    bool estimateOnly() const noexcept { return estimateOnly_ != 0; }
    /* The entry's status: 0, or the start notification's positive status. */
    Status startStatus() const noexcept { return startStatus_; }

    /* Adds work done (the estimate in an estimate pass). Returns the
     * callback's zero or positive status; throws for a negative one. */
    Status reportWork(double amount) { return check(ostd_progressTrackerBlock_reportWork(&block_, amount)); }
    /* Adds to the estimate. Returns or throws as reportWork. */
    Status reportEstimate(double amount) { return check(ostd_progressTrackerBlock_reportEstimate(&block_, amount)); }

  private:
    std::int32_t estimateOnly_ = 0;
    Status startStatus_ = 0;
};

/* ---- The calling thread ------------------------------------------------- */

/* True while the thread runs an estimate pass. */
inline bool threadEstimatesOnly() {
    std::int32_t estimateOnly = 0;
    check(ostd_progressGetThreadDoEstimateOnly(&estimateOnly));
    return estimateOnly != 0;
}

/* True when the operation about to start is the outermost one under a
 * listening client and should run its estimate pass first. */
inline bool threadNeedsExtraEstimate() {
    std::int32_t needed = 0;
    check(ostd_progressGetThreadNeedExtraEstimate(&needed));
    return needed != 0;
}

/* Clears the thread's totals between two operations under one callback. */
inline void resetThread() { check(ostd_progressResetThread()); }

/* Runs `operation(TrackerScope &)` as the two-pass scheme. When it is the
 * outermost operation under a listening client it runs first inside an
 * estimate scope, where the block's estimateOnly() is true (report the
 * amounts, skip the work), then in the work pass; nested in another
 * operation it runs once, in the mode in force there. Returns what the last
 * run returns; a negative status anywhere is thrown as for check(). */
template <class Operation> std::invoke_result_t<Operation &, TrackerScope &> twoPass(Operation &&operation) {
    using Result = std::invoke_result_t<Operation &, TrackerScope &>;
    if (threadNeedsExtraEstimate()) {
        EstimateScope estimating;
        TrackerScope estimate;
        std::invoke(operation, estimate);
        estimate.exit();
        estimating.exit();
    }
    TrackerScope work;
    if constexpr (std::is_void_v<Result>) {
        std::invoke(operation, work);
        work.exit();
    } else {
        Result result = std::invoke(operation, work);
        work.exit();
        return result;
    }
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_HPP */
