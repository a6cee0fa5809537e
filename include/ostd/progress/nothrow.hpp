// SPDX-License-Identifier: MIT
/*
 * ostd/progress/nothrow.hpp: the C++ scopes for code built without exceptions.
 *
 * The scopes of ostd/progress/core.hpp throw a negative status as Error; code
 * built with -fno-exceptions cannot include them. The scopes here, in
 * ostd::progress::nothrow, are the same RAII (entered by the constructor,
 * exited by the destructor, in the reverse order of their entry) with the
 * same checks, and return statuses instead: a constructor keeps the entry's
 * status in status(), reports and exit() return theirs, and a refusal of
 * this layer has a status of its own:
 *   - kStatusOutOfOrder: exit() while a scope entered inside is still
 *     entered (nothing is exited; a destructor out of order stops the
 *     process with a message, as in ostd/progress/core.hpp);
 *   - kStatusNullCallable: a CallbackScope over a Callback of a null
 *     function (nothing is installed).
 *
 *     namespace progress = ostd::progress::nothrow;
 *     progress::Status copyFiles(const Files &files) {
 *         return progress::twoPass([&](progress::TrackerScope &block) -> progress::Status {
 *             if (block.estimateOnly()) return block.reportEstimate(files.bytes());
 *             for (const File &f : files)
 *                 if (const progress::Status s = block.reportWork(copy(f)); s < 0) return s; // the cancel
 *             return 0;
 *         });
 *     }
 *
 * A callable here takes `const ostd_progress &` or the float value and
 * returns a Status (negative cancels) or nothing; share() runs a tracked
 * sub-operation as a fixed share of the enclosing block, as in
 * ostd/progress/share.hpp. Scopes of this header and of
 * ostd/progress/core.hpp keep their orders apart: each form checks its own.
 *
 * Nothing that can notify the client is noexcept, so that a thread ending
 * inside the client's callback (pthread_exit, a cancellation) unwinds.
 *
 * Needs no exceptions: it includes only ostd_progress.h,
 * ostd/progress/label.hpp, ostd/progress/status.hpp (the table of reserved
 * statuses, every one distinct) and ostd/progress/detail/share_relay.hpp. Header-only,
 * C++17.
 */
#ifndef OSTD_PROGRESS_STATUS_HPP
#define OSTD_PROGRESS_STATUS_HPP

#if (defined(_MSVC_LANG) && _MSVC_LANG < 201703L) || (!defined(_MSVC_LANG) && __cplusplus < 201703L)
#    error "ostd/progress/nothrow.hpp needs C++17 or later; ostd_progress.h alone serves C and older C++"
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostd_progress.h"
#include "ostd/progress/detail/call_shape.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/detail/share_relay.hpp"
#include "ostd/progress/status.hpp"

namespace ostd::progress::nothrow {

/* A status of the C interface: negative is a failure, zero and positive are
 * success. */
using ::ostd::progress::Status;

/* exit() refused: a scope entered inside this one is still entered. */
using ::ostd::progress::kStatusOutOfOrder;
/* A CallbackScope over a Callback whose function is null: nothing installed. */
using ::ostd::progress::kStatusNullCallable;

namespace detail {
// Only a plain value per thread: nothing runs at thread exit.
inline std::int32_t &threadScopes() noexcept {
    thread_local std::int32_t scopes = 0;
    return scopes;
}

[[noreturn]] inline void misuse(const char *what) noexcept {
    std::fprintf(stderr, "ostd::progress::nothrow: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// The place a scope takes in its thread's order of scopes.
class ScopeLevel {
  public:
    void take() noexcept { level_ = ++threadScopes(); }
    Status release() noexcept {
        if (level_ == 0) return 0;
        if (level_ != threadScopes()) return kStatusOutOfOrder;
        --threadScopes();
        level_ = 0;
        return 0;
    }
    void releaseOrStop() noexcept {
        if (release() < 0)
            misuse("scope destroyed while a scope entered inside it is still entered (or on another thread)");
    }

  private:
    std::int32_t level_ = 0; // 0: holds no place
};

using ::ostd::progress::detail::IntegralArgument;
using ::ostd::progress::detail::callForStatus;

template <class F> Status callShaped(F &function, const ostd_progress &progress) {
    if constexpr (std::is_invocable_v<F &, const ostd_progress &>) {
        return callForStatus(function, progress);
    } else {
        static_assert(std::is_invocable_v<F &, float>, "the callable takes const ostd_progress & or the float value");
        static_assert(!std::is_invocable_v<F &, IntegralArgument>,
                      "take the value as float: an integral parameter sees only 0 and 1");
        return callForStatus(function, progress.value);
    }
}

template <class G> bool isNull(const G &function) noexcept {
    using Plain = std::remove_cv_t<std::remove_reference_t<G>>;
    if constexpr (std::is_pointer_v<Plain> || std::is_member_pointer_v<Plain>) {
        return function == nullptr;
    } else if constexpr (std::is_constructible_v<bool, const Plain &> && !std::is_arithmetic_v<Plain>) {
        return !static_cast<bool>(function); // std::function and the like
    } else {
        return false;
    }
}

template <class Operation, class... Args> Status runOperation(Operation &operation, Args &...args) {
    return callForStatus(operation, args...);
}
} // namespace detail

class CallbackScope;

/* A client's callable as a C callback record (see above). It cannot be
 * copied or moved (its record points at it), and must outlive every
 * CallbackScope entered with it: destroying it while one is alive stops the
 * process with a message. */
template <class F> class Callback {
  public:
    /* Holds `function`; for a null one, valid() is false. */
    explicit Callback(F function) : function_(std::forward<F>(function)) { init(); }
    /* Constructs the callable in place from `args`: F need not be movable. */
    template <class... Args> explicit Callback(std::in_place_t, Args &&...args) : function_(std::forward<Args>(args)...) {
        init();
    }
    Callback(const Callback &) = delete;
    Callback &operator=(const Callback &) = delete;
    ~Callback() {
        if (installs_.load(std::memory_order_acquire) != 0)
            detail::misuse("a Callback destroyed while a CallbackScope still has it installed");
    }

    /* The C callback record; its function is null for a null callable. */
    const ostd_progressCallback &native() const noexcept { return record_; }
    /* False for a null function: a CallbackScope refuses it. */
    bool valid() const noexcept { return record_.function != nullptr; }
    /* The callable held. */
    F &function() noexcept { return function_; }

  private:
    friend class CallbackScope;

    void init() noexcept {
        ostd_progressCallback_construct(&record_);
        if (!detail::isNull(function_)) record_.function = &trampoline;
        record_.params.userPointer = this;
    }
    static Status OSTD_CALL trampoline(ostd_progress *progress) {
        auto *self = static_cast<Callback *>(progress->params.userPointer);
        if (self == nullptr) return 0; // a notification before any start carries no params
        return detail::callShaped(self->function_, *progress);
    }

    F function_;
    ostd_progressCallback record_;
    mutable std::atomic<std::int32_t> installs_{0};
};

/* Installs a callback on the calling thread for its lifetime (inside tracked
 * work that is already running it installs nothing, as the C block does).
 * status() is the entry's: 0, kStatusNullCallable, or a system failure. */
class CallbackScope {
  public:
    /* A C callback record (null: none); the library installs its own copy. */
    explicit CallbackScope(const ostd_progressCallback *callback) noexcept { enter(callback); }
    /* Installs `callback`, which must outlive this scope; a null function is
     * refused with kStatusNullCallable. */
    template <class F> explicit CallbackScope(const Callback<F> &callback) noexcept {
        if (!callback.valid()) {
            status_ = kStatusNullCallable;
            return;
        }
        if (enter(&callback.native()) < 0) return;
        installs_ = &callback.installs_;
        installs_->fetch_add(1, std::memory_order_relaxed);
    }
    template <class F> explicit CallbackScope(const Callback<F> &&) = delete; // the callable must outlive the scope
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    ~CallbackScope() {
        level_.releaseOrStop();
        ostd_progressCallbackBlock_destruct(&block_);
        if (installs_ != nullptr) installs_->fetch_sub(1, std::memory_order_release);
    }

    /* The entry's status (see above). */
    Status status() const noexcept { return status_; }
    /* The C callback block. */
    ostd_progressCallbackBlock &native() noexcept { return block_; }

  private:
    Status enter(const ostd_progressCallback *callback) noexcept {
        status_ = ostd_progressCallbackBlock_constructEnter(&block_, callback);
        if (status_ >= 0) level_.take();
        return status_;
    }

    ostd_progressCallbackBlock block_{};
    detail::ScopeLevel level_;
    Status status_ = 0;
    std::atomic<std::int32_t> *installs_ = nullptr;
};

namespace detail {
template <class Block, Status(OSTD_CALL *Destruct)(Block *)> class BlockScope {
  public:
    BlockScope(const BlockScope &) = delete;
    BlockScope &operator=(const BlockScope &) = delete;

    /* Exits now, once: returns 0 or the end notification's negative status
     * (the block is exited either way), or kStatusOutOfOrder, exiting
     * nothing, while a scope entered inside this one is still entered. */
    Status exit() {
        if (const Status refused = level_.release(); refused < 0) return refused;
        return Destruct(&block_);
    }
    /* The entry's status: 0, the start notification's positive status, or
     * a negative one (the block is then exited already). */
    Status status() const noexcept { return status_; }
    bool entered() const noexcept { return block_.entered != 0; }
    Block &native() noexcept { return block_; }
    const Block &native() const noexcept { return block_; }

  protected:
    BlockScope() = default;
    ~BlockScope() {
        level_.releaseOrStop();
        Destruct(&block_); // the end notification's status is dropped: call exit() to see it
    }
    void entry(Status status) noexcept {
        status_ = status;
        if (status >= 0) level_.take();
    }

    Block block_{};

  private:
    ScopeLevel level_;
    Status status_ = 0;
};

// Holds a TrackerScope's label, entered before the block and left after it.
class LabelledBase {
  protected:
    explicit LabelledBase(std::string_view label) noexcept : label_(label) {}

  private:
    LabelScope label_;
};
} // namespace detail

/* A mode block: nested code runs in `mode`. */
class ModeScope : public detail::BlockScope<ostd_progressTrackerModeBlock, ostd_progressTrackerModeBlock_destruct> {
  public:
    /* Enters in `mode`; status() is the entry's. */
    explicit ModeScope(ostd_progressMode mode) {
        entry(ostd_progressTrackerModeBlock_constructEnter(&block_, mode));
    }
};

/* An estimate block: nested code runs as the estimate pass. */
class EstimateScope
    : public detail::BlockScope<ostd_progressTrackerEstimateBlock, ostd_progressTrackerEstimateBlock_destruct> {
  public:
    EstimateScope() noexcept { entry(ostd_progressTrackerEstimateBlock_constructEnter(&block_)); }
};

/* A tracker block: tracked work that reports through itself. A label, when
 * given, is on the thread's label path from before the entry to after the
 * exit. */
class TrackerScope : private detail::LabelledBase,
                     public detail::BlockScope<ostd_progressTrackerBlock, ostd_progressTrackerBlock_destruct> {
  public:
    /* Enters in the thread's current mode; status() is the entry's. */
    explicit TrackerScope(std::string_view label = {}) : LabelledBase(label) {
        entry(ostd_progressTrackerBlock_constructEnter(&block_, 1.0, &estimateOnly_));
    }
    /* Enters and switches the thread to `mode`. */
    explicit TrackerScope(ostd_progressMode mode, std::string_view label = {}) : LabelledBase(label) {
        entry(ostd_progressTrackerBlock_constructEnterMode(&block_, 1.0, mode, &estimateOnly_));
    }
    /* Enters in the mode in force outside `outer`. */
    explicit TrackerScope(const ModeScope &outer, std::string_view label = {}) : LabelledBase(label) {
        entry(ostd_progressTrackerBlock_constructEnterModeBlock(&block_, 1.0, &outer.native(), &estimateOnly_));
    }

    /* A label is a view the block keeps: a temporary std::string is refused. */
    template <class Text, std::enable_if_t<progress::detail::kTemporaryString<Text>, int> = 0>
    explicit TrackerScope(Text &&label) : TrackerScope(std::string_view{}) {
        static_assert(!progress::detail::kTemporaryString<Text>,
                      "a label is a view the block keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the block");
        (void)label;
    }
    /* A temporary std::string label with a mode: refused at compile time. */
    template <class Text, std::enable_if_t<progress::detail::kTemporaryString<Text>, int> = 0>
    TrackerScope(ostd_progressMode mode, Text &&label) : TrackerScope(mode) {
        static_assert(!progress::detail::kTemporaryString<Text>,
                      "a label is a view the block keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the block");
        (void)label;
    }
    /* A temporary std::string label with an outer mode block: refused at
     * compile time. */
    template <class Text, std::enable_if_t<progress::detail::kTemporaryString<Text>, int> = 0>
    TrackerScope(const ModeScope &outer, Text &&label) : TrackerScope(outer) {
        static_assert(!progress::detail::kTemporaryString<Text>,
                      "a label is a view the block keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the block");
        (void)label;
    }

    /* True in an estimate pass: report the amounts, skip the work. */
    bool estimateOnly() const noexcept { return estimateOnly_ != 0; }
    /* Adds work done (the estimate in an estimate pass): the callback's
     * status, negative to cancel. */
    Status reportWork(double amount) { return ostd_progressTrackerBlock_reportWork(&block_, amount); }
    /* Adds to the estimate: the callback's status, negative to cancel. */
    Status reportEstimate(double amount) { return ostd_progressTrackerBlock_reportEstimate(&block_, amount); }

  private:
    std::int32_t estimateOnly_ = 0;
};

/* True while the thread runs an estimate pass; false also when the query
 * fails (see the C call for its status). */
inline bool threadEstimatesOnly() noexcept {
    std::int32_t estimateOnly = 0;
    return ostd_progressGetThreadDoEstimateOnly(&estimateOnly) >= 0 && estimateOnly != 0;
}

/* Runs `operation(TrackerScope &)` as the two-pass scheme of
 * ostd/progress/core.hpp's twoPass: the estimate pass first when it is the
 * outermost operation under a listening client, then the work pass. The
 * operation returns a Status or nothing. Returns the first negative status
 * (a failed query or entry, the operation's, the end notification's), else
 * what the work pass returned. */
template <class Operation> Status twoPass(Operation &&operation) {
    std::int32_t needed = 0;
    if (const Status status = ostd_progressGetThreadNeedExtraEstimate(&needed); status < 0) return status;
    if (needed != 0) {
        if (const Status status = ostd_progressResetThread(); status < 0) return status;
        EstimateScope estimating;
        if (estimating.status() < 0) return estimating.status();
        TrackerScope estimate;
        if (estimate.status() < 0) return estimate.status();
        if (const Status status = detail::runOperation(operation, estimate); status < 0) return status;
        if (const Status status = estimate.exit(); status < 0) return status;
        if (const Status status = estimating.exit(); status < 0) return status;
    }
    TrackerScope work;
    if (work.status() < 0) return work.status();
    const Status result = detail::runOperation(operation, work);
    if (result < 0) return result;
    if (const Status status = work.exit(); status < 0) return status;
    return result;
}

/* twoPass with `label` on the label path around both passes. */
template <class Operation> Status twoPass(std::string_view label, Operation &&operation) {
    const LabelScope labelled{label};
    return twoPass(std::forward<Operation>(operation));
}

/* A tracked sub-operation run as `share` units of the enclosing block (see
 * ostd/progress/share.hpp). status() is the entry's (the estimate
 * report's in the estimate pass); the destructor reports the rest of the
 * share, abandon() leaves without it (the sub-operation failed). */
class ShareScope {
  public:
    /* Enters `share` units of `block`'s work (a share that is not a positive
     * finite number counts as 0); status() is the entry's. */
    ShareScope(TrackerScope &block, double share) : relay_(&block.native(), share) {
        status_ = relay_.enter<&report>();
        if (status_ < 0) {
            relay_.leave();
            return;
        }
        level_.take();
    }
    ShareScope(const ShareScope &) = delete;
    ShareScope &operator=(const ShareScope &) = delete;
    ~ShareScope() {
        if (done_) return;
        level_.releaseOrStop();
        if (status_ >= 0 && relay_.leaveQuietly()) return;
        relay_.leave();
        if (status_ >= 0) relay_.finish<&report>();
    }

    /* Leaves and reports the rest of the share. Returns 0, the report's
     * status, the client's kept negative status, or kStatusOutOfOrder
     * (leaving nothing) while a scope entered inside is still entered. */
    Status exit() { return leave(true); }
    /* Leaves without the rest: the sub-operation did not do its work. */
    Status abandon() { return leave(false); }

    /* The entry's status: 0, or the estimate report's in the estimate pass. */
    Status status() const noexcept { return status_; }
    /* True in the estimate pass: skip the sub-operation. */
    bool estimateOnly() const noexcept { return relay_.way() == progress::detail::ShareRelay::Way::estimate; }
    /* True when the sub-operation's notifications are relayed (a client
     * listens in the work pass). */
    bool relayed() const noexcept { return relay_.way() == progress::detail::ShareRelay::Way::relayed; }
    /* The client's first negative status, else the last relayed report's. */
    Status relayStatus() const noexcept { return relay_.status(); }

  private:
    static Status report(progress::detail::ShareRelay &relay, const ostd_progressTrackerBlock *block, double amount,
                         bool estimate) {
        if (block == nullptr) return relay.status() < 0 ? relay.status() : 0;
        return estimate ? ostd_progressTrackerBlock_reportEstimate(block, amount)
                        : ostd_progressTrackerBlock_reportWork(block, amount);
    }

    Status leave(bool rest) {
        if (done_) return 0;
        if (const Status refused = level_.release(); refused < 0) return refused;
        done_ = true;
        if (status_ >= 0 && rest && relay_.leaveQuietly()) return 0;
        relay_.leave();
        if (status_ < 0) return status_;
        if (!rest) return relay_.status() < 0 ? relay_.status() : 0;
        return relay_.finish<&report>();
    }

    progress::detail::ShareRelay relay_;
    detail::ScopeLevel level_;
    Status status_ = 0;
    bool done_ = false;
};

/* Runs `operation()` as `units` of `block`'s work: skipped in the estimate
 * pass, relayed in the work pass. Returns the first negative status (the
 * entry's, the operation's, the client's kept cancel), else the operation's
 * or the last report's non-negative one. */
template <class Operation> Status share(TrackerScope &block, double units, Operation &&operation) {
    ShareScope scope{block, units};
    if (scope.status() < 0) return scope.status();
    if (scope.estimateOnly()) return scope.exit();
    const Status result = detail::runOperation(operation);
    if (result < 0) {
        scope.abandon();
        return result;
    }
    const Status exited = scope.exit();
    return exited < 0 ? exited : result != 0 ? result : exited;
}

} // namespace ostd::progress::nothrow

#endif /* OSTD_PROGRESS_STATUS_HPP */
