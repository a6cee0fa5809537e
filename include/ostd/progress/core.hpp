// SPDX-License-Identifier: MIT
/*
 * ostd/progress/core.hpp: a header-only C++ layer over ostd_progress.h.
 *
 * Scopes enter a block in their constructor and exit it in their destructor,
 * so an exception or an early return never leaves a block entered. A negative
 * status becomes an ostd::progress::Error carrying it unchanged; zero and
 * positive statuses are returned. Every C record stays reachable through
 * native(), and check() turns any C status into the same C++ form.
 *
 *     ostd::progress::Callback bar{[](const ostd::progress::Notification &n) {
 *         n.ended() ? finish(n.completed()) : draw(n.value());
 *     }};
 *     ostd::progress::CallbackScope listening{bar};
 *     copyFiles(); // an operation that reports through ostd::progress::twoPass
 *
 * Scopes of this layer are exited on the thread that entered them, in the
 * reverse order of their entry; an exit out of order is refused with a clear
 * error. Everything here is inline: the layer adds nothing to the library's
 * exports, and it keeps no thread-local object that has a destructor.
 */
#ifndef OSTD_PROGRESS_HPP
#define OSTD_PROGRESS_HPP

#if (defined(_MSVC_LANG) && _MSVC_LANG < 201703L) || (!defined(_MSVC_LANG) && __cplusplus < 201703L)
#    error "ostd/progress/core.hpp needs C++17 or later; ostd_progress.h alone serves C and older C++"
#endif
// Said before anything else, so that code built without exceptions hears
// which header serves it rather than a compiler's error deep in a try block.
#if !defined(__cpp_exceptions) && !defined(__EXCEPTIONS) && !defined(_CPPUNWIND)
#    error "ostd/progress/core.hpp, and every header built on it (the bar, the roll-up, track(), shares, streams, the adapters), needs exceptions: code built with -fno-exceptions includes ostd/progress/nothrow.hpp"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Out of the hot path's way: the way a negative status takes.
// And into a loop of nested scopes: a scope's entry and exit, which GCC's
// size estimate leaves out of line by a few instructions.
#if defined(__GNUC__) || defined(__clang__)
#    define OSTD_PROGRESS_DETAIL_COLD __attribute__((noinline, cold))
#    define OSTD_PROGRESS_DETAIL_INLINE __attribute__((always_inline))
#elif defined(_MSC_VER)
#    define OSTD_PROGRESS_DETAIL_COLD __declspec(noinline)
#    define OSTD_PROGRESS_DETAIL_INLINE __forceinline
#else
#    define OSTD_PROGRESS_DETAIL_COLD
#    define OSTD_PROGRESS_DETAIL_INLINE
#endif

#if defined(__GLIBCXX__) && __has_include(<cxxabi.h>)
#    include <cxxabi.h>
#    define OSTD_PROGRESS_DETAIL_EH_GLOBALS 1
#endif

#include "ostd_progress.h"
#include "ostd/progress/detail/call_shape.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/status.hpp"

// Branch hints are C++20: a C++17 compiler may warn about them as an extension.
#if (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L) || (!defined(_MSVC_LANG) && __cplusplus >= 202002L)
#    define OSTD_PROGRESS_DETAIL_LIKELY [[likely]]
#    define OSTD_PROGRESS_DETAIL_UNLIKELY [[unlikely]]
#else
#    define OSTD_PROGRESS_DETAIL_LIKELY
#    define OSTD_PROGRESS_DETAIL_UNLIKELY
#endif

namespace ostd::progress {

/* A negative status, from the system layer or from the client's callback. */
class Error : public std::runtime_error {
  public:
    /* Carries `status`, with a message that gives its number. */
    explicit Error(Status status)
        : std::runtime_error("ostd_progress: failure status " + std::to_string(status)), status_(status) {}
    /* The same, with a message that says what happened. */
    Error(Status status, const std::string &what) : std::runtime_error(what), status_(status) {}
    /* The C status, unchanged. */
    Status status() const noexcept { return status_; }

  private:
    Status status_;
};

/* ---- Stop requests ---------------------------------------------------------
 * A client asks the work it listens to to stop, from any thread or from a
 * signal handler. The work hears it in two ways: its next notification
 * returns the status, exactly as a callback's negative status does (so C
 * operations unwind through their own error paths), and code on the work's
 * thread may poll it between notifications with stopStatus(),
 * stopRequested() or throwIfStopRequested(). */

// What a stop request returns when it is asked without a status:
// kStatusCancelled (ostd/progress/status.hpp).

class StopSource;

namespace detail {
struct StopAccess;
class CallFrame;

// One client's request on a thread's chain of clients: the innermost is the
// thread's own; a part of a roll-up links on to the roll-up and its owner.
struct StopLink {
    const std::atomic<Status> *flag; // 0, or the negative status asked for; null: a client that cannot ask
    const StopLink *outer;           // also heard here, or null
};
} // namespace detail

/* A stop request. requestStop() is one atomic compare-and-swap on a
 * lock-free integer: safe in a signal handler. The first request stands
 * until reset(). */
class StopSource {
  public:
    StopSource() noexcept = default;
    StopSource(const StopSource &) = delete;
    StopSource &operator=(const StopSource &) = delete;

    /* Asks for a stop with `status`; a status that is not negative is taken
     * as kStatusCancelled, so that a request is never lost as a success. */
    void requestStop(Status status = kStatusCancelled) noexcept {
        Status none = 0;
        status_.compare_exchange_strong(none, status < 0 ? status : kStatusCancelled, std::memory_order_release,
                                        std::memory_order_relaxed);
    }
    /* 0, or the negative status asked for. */
    Status status() const noexcept { return status_.load(std::memory_order_acquire); }
    /* True once a stop is asked, until reset(). */
    bool requested() const noexcept { return status() != 0; }
    /* Withdraws the request, for the next operation. Not for a signal handler
     * racing a request: that request may be withdrawn too. */
    void reset() noexcept { status_.store(0, std::memory_order_release); }

  private:
    friend struct detail::StopAccess;
    std::atomic<Status> status_{0};
    static_assert(std::atomic<Status>::is_always_lock_free, "a stop request must be async-signal-safe");
};

class CallbackScope;

namespace detail {
class CallbackBase;

struct StopAccess {
    static const std::atomic<Status> *flag(const StopSource &source) noexcept { return &source.status_; }
};

// What this layer keeps per thread. Only plain values: nothing has to run at
// thread exit (MinGW's emulated thread-locals fault on such destructors).
struct ThreadState {
    CallFrame *frame;        // the innermost C call made through this layer
    const void *cancelledBy; // the Callback that cancelled the work now unwinding
    const StopLink *stop;    // the innermost client's stop request, or null
    const void *ehGlobals;   // the run-time's exception globals of this thread, once asked
    std::int32_t scopes;     // scopes of this layer entered and not yet exited
    bool unwinding;          // a scope is being left by an exception
};
static_assert(std::is_trivially_destructible_v<ThreadState>);

inline ThreadState &threadState() noexcept {
    thread_local ThreadState state{};
    return state;
}

// One C call, or one C operation, made through this layer: the first
// exception a callable throws during it is kept here, so it is rethrown by
// this call or dies with it, and never reaches a later one. The thread's
// state is found again at the exit rather than kept: a frame is seen by the
// callable, so whatever it keeps goes through memory.
class CallFrame {
  public:
    CallFrame() noexcept : outer_(threadState().frame) { threadState().frame = this; }
    CallFrame(const CallFrame &) = delete;
    CallFrame &operator=(const CallFrame &) = delete;
    ~CallFrame() {
        if (outer_ != this) threadState().frame = outer_;
    }

    void keep(std::exception_ptr thrown) noexcept {
        if (!thrown_) thrown_ = std::move(thrown);
    }
    [[noreturn]] void rethrow() { std::rethrow_exception(take()); }
    // Hands the kept exception to an owner that outlives this call.
    std::exception_ptr take() noexcept { return std::exchange(thrown_, nullptr); }
    bool holds() const noexcept { return static_cast<bool>(thrown_); }

  protected:
    struct Parked {};
    // A frame that is not put in place by its construction, nor taken away
    // by its destruction (it points at itself): see ParkedFrame.
    explicit CallFrame(Parked) noexcept : outer_(this) {}

  private:
    CallFrame *outer_;
    std::exception_ptr thrown_;
};

// A scope's own frame, put in place around one of its C calls at a time
// (SlotInPlace) and kept with the scope: cheaper than a frame a call.
class ParkedFrame : public CallFrame {
  public:
    ParkedFrame() noexcept : CallFrame(Parked{}) {}
};

// Puts a slot of the caller's own in place as the thread's innermost for one
// C call, and the outer one back on every way out (a thread that ends inside
// the callable unwinds through here): a report pays two stores and a load
// instead of a frame's construction.
class SlotInPlace {
  public:
    SlotInPlace(ThreadState &thread, ParkedFrame &slot) noexcept : thread_(thread), outer_(thread.frame) {
        thread_.frame = &slot;
    }
    SlotInPlace(const SlotInPlace &) = delete;
    SlotInPlace &operator=(const SlotInPlace &) = delete;
    ~SlotInPlace() { thread_.frame = outer_; }

  private:
    ThreadState &thread_;
    CallFrame *outer_;
};

// std::uncaught_exceptions(), read where the run-time keeps it: libstdc++'s
// per-thread exception globals of the Itanium C++ ABI, a pointer to the
// exceptions caught and then the count in flight, at an address that stays
// the thread's for its lifetime. The run-time's own call reaches them through
// its shared library's general-dynamic thread-local access on every call;
// here that happens once a thread, and each later read is a load.
inline int exceptionsInFlight() noexcept {
#ifdef OSTD_PROGRESS_DETAIL_EH_GLOBALS
    struct Globals {
        void *caught;
        unsigned int uncaught;
    };
    ThreadState &thread = threadState();
    if (thread.ehGlobals == nullptr) OSTD_PROGRESS_DETAIL_UNLIKELY
        thread.ehGlobals = abi::__cxa_get_globals();
    const auto *count = reinterpret_cast<const unsigned int *>(static_cast<const char *>(thread.ehGlobals) +
                                                               offsetof(Globals, uncaught));
    return static_cast<int>(*count);
#else
    return std::uncaught_exceptions();
#endif
}

// Makes `link` the thread's innermost stop request for the scope's lifetime.
// Scopes are left in the reverse order of their entry, so putting back what
// was there restores the chain.
class StopLinkScope {
  public:
    StopLinkScope(const std::atomic<Status> *flag, const StopLink *outer) noexcept
        : link_{flag, outer}, thread_(threadState()), saved_(thread_.stop) {
        thread_.stop = &link_;
    }
    StopLinkScope(const StopLinkScope &) = delete;
    StopLinkScope &operator=(const StopLinkScope &) = delete;
    ~StopLinkScope() { thread_.stop = saved_; }

  private:
    StopLink link_;
    ThreadState &thread_;
    const StopLink *saved_;
};

inline Status stopStatusOf(const StopLink *link) noexcept {
    for (; link != nullptr; link = link->outer) {
        if (link->flag == nullptr) continue;
        if (const Status status = link->flag->load(std::memory_order_acquire); status != 0) return status;
    }
    return 0;
}

// A broken rule of this layer's use that cannot be reported by a throw (a
// destructor): the process stops here, not later on a dangling pointer.
[[noreturn]] inline void misuse(const char *what) noexcept {
    std::fprintf(stderr, "ostd::progress: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
} // namespace detail

/* On the calling thread: 0, or the negative status that the innermost
 * listening client asked for with a stop request. Inside a part of a
 * roll-up it is the roll-up's: the client's at the owner, or what stopped
 * the roll-up (a sibling's failure). A thread with no client of this layer
 * (or a C client) hears no request. One thread-local read and an atomic load
 * for each level: no lock, no allocation. */
inline Status stopStatus() noexcept { return detail::stopStatusOf(detail::threadState().stop); }
/* True when stopStatus() is not 0. */
inline bool stopRequested() noexcept { return stopStatus() != 0; }
/* Throws Error with the status asked for, so that work that polls between
 * notifications unwinds at once; returns when no stop was asked. */
inline void throwIfStopRequested() {
    if (const Status status = stopStatus(); status != 0) throw Error(status);
}

namespace detail {
// check()'s way for a negative status, out of the callers' way.
[[noreturn]] OSTD_PROGRESS_DETAIL_COLD inline void throwStatus(Status status) {
    CallFrame *frame = threadState().frame;
    if (status == kStatusCallbackThrew && frame != nullptr && frame->holds()) frame->rethrow();
    throw Error(status);
}

// The same for a report made with a slot of its own in place: what the
// slot holds belongs to this report, and dies here unless it is the cause.
[[noreturn]] OSTD_PROGRESS_DETAIL_COLD inline void throwReported(Status status, ParkedFrame &slot) {
    std::exception_ptr thrown = slot.take();
    if (status == kStatusCallbackThrew && thrown) std::rethrow_exception(std::move(thrown));
    throw Error(status);
}
} // namespace detail

/* Returns a zero or positive status; throws for a negative one:
 * kStatusCallbackThrew comes back as the callable's own exception inside
 * checkCall() (every call of this layer is one), else as Error(status). */
inline Status check(Status status) {
    if (status < 0) OSTD_PROGRESS_DETAIL_UNLIKELY
        detail::throwStatus(status);
    return status;
}

/* Runs `call()`, a C call or a whole C operation returning a status, and
 * check()s its status. An exception a callable throws during it is rethrown
 * when the status is kStatusCallbackThrew, and dropped when the status is
 * another (the operation mapped the failure to its own) or not negative. */
template <class CCall> Status checkCall(CCall &&call) {
    detail::CallFrame frame;
    return check(std::invoke(std::forward<CCall>(call)));
}

/* ---- Notifications ---------------------------------------------------------
 * What a callable taking a Notification sees. After a cancel the blocks
 * unwind and the end notification still sends 1.0: ended() says it is the
 * end, completed() whether the work ran to its end. */
class Notification {
  public:
    /* 0.0 at the start, the fraction done, 1.0 at the end. */
    float value() const noexcept { return record_.value; }
    /* The end notification: the outermost tracked work is over. */
    bool ended() const noexcept { return record_.value == 1.0f; }
    /* An end that follows this Callback's own cancel (a negative status or
     * an exception of its callable) on this thread. */
    bool cancelled() const noexcept { return cancelled_; }
    /* An end after the work ran to completion: not cancelled, and not left
     * by an exception (which ends the work as well). */
    bool completed() const noexcept { return ended() && !cancelled_ && !unwound_; }
    /* The C record: value and params. */
    const ostd_progress &record() const noexcept { return record_; }

  private:
    friend class detail::CallbackBase;
    Notification(const ostd_progress &record, bool cancelled, bool unwound) noexcept
        : record_(record), cancelled_(cancelled), unwound_(unwound) {}

    const ostd_progress &record_;
    bool cancelled_;
    bool unwound_;
};

namespace detail {

// Calls `function` in the first shape it takes: the C record, a
// Notification, or the float value.
template <class F> Status callShaped(F &function, const Notification &notification) {
    if constexpr (std::is_invocable_v<F &, const ostd_progress &>) {
        return callForStatus(function, notification.record());
    } else if constexpr (std::is_invocable_v<F &, const Notification &>) {
        return callForStatus(function, notification);
    } else {
        static_assert(std::is_invocable_v<F &, float>,
                      "the callable takes const ostd_progress &, const Notification & or the float value");
        static_assert(!std::is_invocable_v<F &, IntegralArgument>,
                      "take the value as float: an integral parameter sees only 0 and 1");
        return callForStatus(function, notification.value());
    }
}

template <class G> struct IsStdFunction : std::false_type {};
template <class Signature> struct IsStdFunction<std::function<Signature>> : std::true_type {};

// A callable that keeps a stop request of its own (a bar, a UI client) has a
// member `StopSource &stopSource()`; a Callback over it, or over a reference
// to it, asks through that one.
template <class T, class = void> struct HasStopSource : std::false_type {};
template <class T>
struct HasStopSource<T, std::void_t<decltype(std::declval<T &>().stopSource())>>
    : std::is_same<decltype(std::declval<T &>().stopSource()), StopSource &> {};

template <class G> struct IsReferenceWrapper : std::false_type {};
template <class T> struct IsReferenceWrapper<std::reference_wrapper<T>> : std::true_type {};

template <class G> StopSource *stopSourceOf(G &function) noexcept {
    using Plain = std::remove_cv_t<std::remove_reference_t<G>>;
    if constexpr (IsReferenceWrapper<Plain>::value) {
        return stopSourceOf(function.get());
    } else if constexpr (HasStopSource<Plain>::value) {
        return &function.stopSource();
    } else {
        return nullptr;
    }
}

template <class G> bool isNullCallable(const G &function) noexcept {
    using Plain = std::remove_cv_t<std::remove_reference_t<G>>;
    if constexpr (std::is_pointer_v<Plain> || std::is_member_pointer_v<Plain>) {
        return function == nullptr;
    } else if constexpr (IsStdFunction<Plain>::value) {
        return !function;
    } else {
        return false;
    }
}
} // namespace detail

namespace detail {
// What every Callback<F> shares, so that a scope can tell a Callback's C
// record from any other by its function: one trampoline for all of them.
class CallbackBase {
  public:
    CallbackBase(const CallbackBase &) = delete;
    CallbackBase &operator=(const CallbackBase &) = delete;

  protected:
    using Call = Status (*)(CallbackBase &, const Notification &);

    explicit CallbackBase(Call call) noexcept : call_(call) {
        ostd_progressCallback_construct(&record_);
        record_.function = &trampoline;
        record_.params.userPointer = this;
    }
    ~CallbackBase() {
        if (installs_.load(std::memory_order_acquire) != 0)
            misuse("a Callback destroyed while a CallbackScope still has it installed");
        ostd_progressCallback_destruct(&record_);
    }

    ostd_progressCallback record_;

  private:
    friend class progress::CallbackScope;

    // The CallbackBase behind a C record, or null for another record.
    static CallbackBase *of(const ostd_progressCallback *callback) noexcept {
        if (callback == nullptr || callback->function != &trampoline) return nullptr;
        return static_cast<CallbackBase *>(callback->params.userPointer);
    }

    // A C++ exception is kept for check() and becomes a status. Anything else
    // is no C++ exception: the forced unwind of a thread that ends in the
    // callable (cancellation, pthread_exit) or another language's exception.
    // It goes on through the library, hence no noexcept here.
    static Status OSTD_CALL trampoline(ostd_progress *progress) {
        auto *self = static_cast<CallbackBase *>(progress->params.userPointer);
        if (self == nullptr) return 0;
        ThreadState &thread = threadState();
        const bool ended = progress->value == 1.0f;
        // Work that heard this Callback's stop request by polling unwinds
        // without a notification having returned it: that end is its cancel too.
        const bool cancelled =
            ended && (thread.cancelledBy == self || (thread.unwinding && self->stop_->requested()));
        const Notification notification{*progress, cancelled, ended && thread.unwinding};
        if (ended || progress->value == 0.0f) thread.cancelledBy = nullptr; // the work is over, or starts anew
        try {
            Status status = self->call_(*self, notification);
            // A stop asked for since the last notification comes back as the
            // callable's own cancel would; the end cannot be refused.
            if (status >= 0 && !ended) {
                if (const Status stop = self->stop_->status(); stop != 0) status = stop;
            }
            if (status < 0 && !ended) thread.cancelledBy = self;
            return status;
        } catch (...) {
            std::exception_ptr thrown = std::current_exception();
            if (!thrown) throw;
            if (thread.frame != nullptr) thread.frame->keep(std::move(thrown));
            if (!ended) thread.cancelledBy = self;
            return kStatusCallbackThrew;
        }
    }

  public:
    /* Asks the work this Callback listens to to stop (see StopSource). */
    void requestStop(Status status = kStatusCancelled) noexcept { stop_->requestStop(status); }
    /* The stop request: the callable's own when it keeps one, else this
     * Callback's. */
    StopSource &stopSource() noexcept { return *stop_; }
    const StopSource &stopSource() const noexcept { return *stop_; }

  protected:
    void lendStopSource(StopSource *lent) noexcept {
        if (lent != nullptr) stop_ = lent;
    }

  private:
    Call call_;
    mutable std::atomic<std::int32_t> installs_{0}; // CallbackScopes alive with it
    StopSource ownStop_;
    StopSource *stop_ = &ownStop_;
};
} // namespace detail

/* ---- Callback adapter ----------------------------------------------------
 * Holds a callable taking `const ostd_progress &`, `const Notification &` or
 * the float value, and returning a Status (negative cancels) or nothing
 * (0). Any other result (a bool, a floating value, another integer type) is
 * refused at compile time, as in every form (ostd/progress/detail/call_shape.hpp),
 * and so are an integral parameter and a null function. The C record it gives points
 * back at this object through params.userPointer, so it cannot be copied or
 * moved, and it must outlive every CallbackScope entered with it: destroying
 * it while one is still alive stops the process with a message. One Callback
 * installed on several threads at once has its callable called concurrently
 * from all of them. A notification sent before any start carries no params
 * and is passed by. */
template <class F> class Callback : public detail::CallbackBase {
  public:
    /* Holds `function`; throws std::invalid_argument for a null one. */
    explicit Callback(F function) : CallbackBase(&Callback::call), function_(std::forward<F>(function)) {
        refuseNull();
        lendStopSource(detail::stopSourceOf(function_));
    }
    /* Constructs the callable in place from `args`: F need not be movable. */
    template <class... Args>
    explicit Callback(std::in_place_t, Args &&...args)
        : CallbackBase(&Callback::call), function_(std::forward<Args>(args)...) {
        refuseNull();
        lendStopSource(detail::stopSourceOf(function_));
    }

    /* The C callback record, for a callback block. */
    const ostd_progressCallback &native() const noexcept { return record_; }
    /* The callable held. */
    F &function() noexcept { return function_; }

  private:
    void refuseNull() const {
        if (detail::isNullCallable(function_)) throw std::invalid_argument("ostd::progress::Callback: null function");
    }

    static Status call(CallbackBase &self, const Notification &notification) {
        return detail::callShaped(static_cast<Callback &>(self).function_, notification);
    }

    F function_;
};

/* A Callback over any callable, type-erased, with the same shapes and
 * checks as Callback<F>. The callable must be copyable (std::function). */
class AnyCallback : public Callback<std::function<Status(const Notification &)>> {
  public:
    /* Holds `function` erased; throws std::invalid_argument for a null one. */
    template <class G, std::enable_if_t<!std::is_base_of_v<AnyCallback, std::decay_t<G>>, int> = 0>
    explicit AnyCallback(G function) : AnyCallback(lentSource(function), erase(std::move(function))) {}

  private:
    // The erased callable is out of reach once erased; a reference to a
    // callable with a stop request of its own lends it as Callback<F> does.
    template <class G> static StopSource *lentSource(G &function) noexcept {
        if constexpr (detail::IsReferenceWrapper<std::remove_cv_t<G>>::value) return detail::stopSourceOf(function);
        return nullptr;
    }
    AnyCallback(StopSource *lent, std::function<Status(const Notification &)> erased) : Callback(std::move(erased)) {
        lendStopSource(lent);
    }

    template <class G> static std::function<Status(const Notification &)> erase(G function) {
        if (detail::isNullCallable(function)) throw std::invalid_argument("ostd::progress::AnyCallback: null function");
        return [function = std::move(function)](const Notification &notification) mutable {
            return detail::callShaped(function, notification);
        };
    }
};

namespace detail {
// The place a scope of this layer takes in its thread's order of scopes.
class ScopeLevel {
  public:
    // Takes the next place, and notes the exceptions in flight for
    // leftByException().
    void take() noexcept {
        takePlace();
        uncaught_ = exceptionsInFlight();
    }
    // Takes the next place only, for a scope that never asks
    // leftByException().
    void takePlace() noexcept { level_ = ++threadState().scopes; }
    // For an explicit exit: refused, with everything left entered, when a
    // scope entered later is still entered.
    void releaseOrThrow() {
        if (level_ == 0) return;
        if (level_ != threadState().scopes)
            throw std::logic_error("ostd::progress: scope exited while a scope entered inside it is still entered");
        release();
    }
    // For a destructor, which cannot refuse.
    void releaseOrStop() noexcept {
        if (level_ == 0) return;
        if (level_ != threadState().scopes)
            misuse("scope destroyed while a scope entered inside it is still entered (or on another thread)");
        release();
    }
    // True in a destructor run by an exception that left the scope; only
    // after take().
    bool leftByException() const noexcept { return exceptionsInFlight() > uncaught_; }

  private:
    void release() noexcept {
        --threadState().scopes;
        level_ = 0;
    }

    std::int32_t level_ = 0; // 0: holds no place
    int uncaught_ = 0;
};
} // namespace detail

/* ---- Callback scope ------------------------------------------------------- */

/* Installs a callback on the calling thread for its lifetime (a callback
 * block). Inside tracked work that is already running it installs nothing,
 * as the C block does. Throws Error when the entry fails. When it installs,
 * its client's stop request is the one the thread hears (stopStatus()); a C
 * record other than a Callback's has none. */
class CallbackScope {
  public:
    /* A C callback record (null: none); the library keeps its own copy. */
    explicit CallbackScope(const ostd_progressCallback *callback) {
        check(ostd_progressCallbackBlock_constructEnter(&block_, callback));
        level_.takePlace();
        // The record of a Callback (or a copy of it) points at the adapter,
        // which must now outlive this scope.
        detail::CallbackBase *adapter = detail::CallbackBase::of(callback);
        if (adapter != nullptr) {
            installs_ = &adapter->installs_;
            installs_->fetch_add(1, std::memory_order_relaxed);
        }
        if (block_.installed != 0) {
            detail::ThreadState &thread = detail::threadState();
            stopLink_.flag = adapter != nullptr ? detail::StopAccess::flag(*adapter->stop_) : nullptr;
            savedStop_ = thread.stop;
            thread.stop = &stopLink_;
            linked_ = true;
        }
    }
    /* Installs `callback`, which must outlive this scope. */
    template <class F> explicit CallbackScope(const Callback<F> &callback) : CallbackScope(&callback.native()) {}
    template <class F> explicit CallbackScope(const Callback<F> &&) = delete; // the adapter must outlive the scope

    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    ~CallbackScope() {
        level_.releaseOrStop();
        if (linked_) detail::threadState().stop = savedStop_;
        ostd_progressCallbackBlock_destruct(&block_);
        if (installs_ != nullptr) installs_->fetch_sub(1, std::memory_order_release);
    }

    /* The C callback block. */
    ostd_progressCallbackBlock &native() noexcept { return block_; }

  private:
    ostd_progressCallbackBlock block_{};
    detail::ScopeLevel level_;
    std::atomic<std::int32_t> *installs_ = nullptr;
    detail::StopLink stopLink_{nullptr, nullptr}; // the client's request, innermost on the thread
    const detail::StopLink *savedStop_ = nullptr;
    bool linked_ = false;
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
// Whether leaving a block may send its tracker's end notification: only the
// exit of a block that holds the tracker's last level does. Read from the
// tracker as the library keeps it, and on the safe side (a depth of 1 or
// less, whatever the modes): a nested block's exit is known to call nothing.
inline bool mayEnd(const ostd_progressTracker *tracker) noexcept { return tracker != nullptr && tracker->depth <= 1; }

template <class Block, Status(OSTD_CALL *Destruct)(Block *)> class BlockScope {
  public:
    BlockScope(const BlockScope &) = delete;
    BlockScope &operator=(const BlockScope &) = delete;

    /* Exits now, once: returns 0 or throws for a failing end notification.
     * The block is exited either way; the destructor then does nothing.
     * Throws std::logic_error, exiting nothing, while a scope entered inside
     * this one is still entered. */
    Status exit() {
        level_.releaseOrThrow();
        return checkCall([this] { return Destruct(&block_); });
    }
    bool entered() const noexcept { return block_.entered != 0; }
    Block &native() noexcept { return block_; }
    const Block &native() const noexcept { return block_; }

  protected:
    // Makes the entry, which must construct and enter the block (a
    // constructEnter does so on every path, failures included), keeps its
    // status in `*status` when asked, and takes the scope's place once it has
    // succeeded. Only a block that may send the end notification asks how
    // many exceptions are in flight: its end tells whether an exception left
    // the scope. Made here rather than in the derived constructor's body: an
    // entry that throws then leaves no BlockScope to destroy, so the derived
    // constructor has nothing to clean up of its own and the compiler can
    // inline it into a loop of nested scopes despite the destructor that is
    // not noexcept.
    // The entry keeps a callable's exception in the scope's own slot, put in
    // place for the call (cheaper than a frame), and so does each report.
    template <class Entry> OSTD_PROGRESS_DETAIL_INLINE explicit BlockScope(Entry &&entry, Status *status = nullptr) {
        Status entered;
        {
            const SlotInPlace inPlace{threadState(), kept_};
            entered = std::invoke(std::forward<Entry>(entry));
        }
        if (entered < 0) OSTD_PROGRESS_DETAIL_UNLIKELY
            throwReported(entered, kept_);
        level_.takePlace();
        if (mayEnd(block_.tracker)) OSTD_PROGRESS_DETAIL_UNLIKELY
            uncaughtAtEntry_ = exceptionsInFlight();
        if (status != nullptr) *status = entered;
    }
    // A destructor cannot throw: the end notification's status and any
    // exception of its callable are dropped here, so call exit() to see them.
    // A nested block's exit calls nothing back: no frame for an exception,
    // and no question whether one is leaving the scope. Not noexcept: a
    // thread that ends inside the end notification (pthread_exit, a
    // cancellation) unwinds through here as through the library, where a
    // noexcept destructor would end the process instead.
    OSTD_PROGRESS_DETAIL_INLINE ~BlockScope() noexcept(false) {
        level_.releaseOrStop();
        if (!mayEnd(block_.tracker)) OSTD_PROGRESS_DETAIL_LIKELY {
            Destruct(&block_);
            return;
        }
        exitWithEnd();
    }

    Block block_;
    ParkedFrame kept_; // a callable's exception, while a call of this scope returns

  private:
    // The end notification: the callable learns whether an exception is
    // leaving the scope (Notification::completed), and an exception it
    // throws dies here. A block entered nested that comes to hold the last
    // level (a C block outside it was exited first) compares against no
    // exception in flight at its entry.
    OSTD_PROGRESS_DETAIL_COLD void exitWithEnd() {
        ThreadState &thread = threadState();
        const bool outerUnwinding = thread.unwinding;
        const int inFlightAtEntry = uncaughtAtEntry_ < 0 ? 0 : uncaughtAtEntry_;
        thread.unwinding = outerUnwinding || exceptionsInFlight() > inFlightAtEntry;
        // Put back on every way out, a thread's end unwinding through included.
        struct Restore {
            bool &unwinding;
            bool outer;
            ~Restore() { unwinding = outer; }
        } restore{thread.unwinding, outerUnwinding};
        CallFrame frame;
        Destruct(&block_);
    }

    ScopeLevel level_;
    int uncaughtAtEntry_ = -1; // -1: not asked, the block was nested at its entry
};
} // namespace detail

/* A mode block: nested code runs in `mode`. */
class ModeScope : public detail::BlockScope<ostd_progressTrackerModeBlock, ostd_progressTrackerModeBlock_destruct> {
    using Base = detail::BlockScope<ostd_progressTrackerModeBlock, ostd_progressTrackerModeBlock_destruct>;

  public:
    /* Enters in `mode`; throws Error when the entry fails. */
    explicit ModeScope(ostd_progressMode mode)
        : Base([this, mode] { return ostd_progressTrackerModeBlock_constructEnter(&block_, mode); }) {}
};

/* An estimate block: nested code runs as the estimate pass. */
class EstimateScope
    : public detail::BlockScope<ostd_progressTrackerEstimateBlock, ostd_progressTrackerEstimateBlock_destruct> {
    using Base = detail::BlockScope<ostd_progressTrackerEstimateBlock, ostd_progressTrackerEstimateBlock_destruct>;

  public:
    /* Enters the estimate pass; throws Error when the entry fails. */
    EstimateScope() : Base([this] { return ostd_progressTrackerEstimateBlock_constructEnter(&block_); }) {}
};

namespace detail {
// Holds a TrackerScope's label. A base placed before the block's, so that
// the label is entered before the block and left after it: the start and
// end notifications see it.
class LabelledBase {
  protected:
    explicit LabelledBase(std::string_view label) noexcept : label_(label) {}

  private:
    LabelScope label_;
};

// What a TrackerScope's entry writes: a base constructed before the block's,
// so that the entry, made in the block's base constructor, finds it there.
struct TrackerEntryState {
    std::int32_t estimateOnly_ = 0;
    Status startStatus_ = 0;
};
} // namespace detail

/* A tracker block: a scope of tracked work that reports through itself.
 * The constructors throw when the entry fails, the start notification
 * included; the block is then already exited. A label, when given, is on
 * the thread's label path from before the entry to after the exit, so every
 * notification of the block's work sees it (see ostd/progress/label.hpp). */
class TrackerScope : private detail::LabelledBase,
                     private detail::TrackerEntryState,
                     public detail::BlockScope<ostd_progressTrackerBlock, ostd_progressTrackerBlock_destruct> {
    using Base = detail::BlockScope<ostd_progressTrackerBlock, ostd_progressTrackerBlock_destruct>;

  public:
    /* Enters in the thread's current mode. */
    OSTD_PROGRESS_DETAIL_INLINE TrackerScope() : TrackerScope(std::string_view{}) {}
    /* Enters in the thread's current mode, with `label` on the label path. */
    OSTD_PROGRESS_DETAIL_INLINE explicit TrackerScope(std::string_view label)
        : LabelledBase(label),
          Base([this] { return ostd_progressTrackerBlock_constructEnter(&block_, 1.0, &estimateOnly_); },
               &startStatus_) {}
    /* Enters and switches the thread to `mode`. A scope entered in work mode
     * inside an estimate pass reports estimateOnly() false: it does the work. */
    explicit TrackerScope(ostd_progressMode mode, std::string_view label = {})
        : LabelledBase(label),
          Base(
              [this, mode] { return ostd_progressTrackerBlock_constructEnterMode(&block_, 1.0, mode, &estimateOnly_); },
              &startStatus_) {}
    /* Enters in the mode in force outside `outer`. */
    explicit TrackerScope(const ModeScope &outer, std::string_view label = {})
        : LabelledBase(label), Base(
                                   [this, &outer] {
                                       return ostd_progressTrackerBlock_constructEnterModeBlock(
                                           &block_, 1.0, &outer.native(), &estimateOnly_);
                                   },
                                   &startStatus_) {}

    /* A label is a view the block keeps: a temporary std::string is refused. */
    template <class Text, std::enable_if_t<detail::kTemporaryString<Text>, int> = 0>
    explicit TrackerScope(Text &&label) : TrackerScope(std::string_view{}) {
        static_assert(!detail::kTemporaryString<Text>,
                      "a label is a view the block keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the block");
        (void)label;
    }
    /* A temporary std::string label with a mode: refused at compile time. */
    template <class Text, std::enable_if_t<detail::kTemporaryString<Text>, int> = 0>
    TrackerScope(ostd_progressMode mode, Text &&label) : TrackerScope(mode) {
        static_assert(!detail::kTemporaryString<Text>,
                      "a label is a view the block keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the block");
        (void)label;
    }
    /* A temporary std::string label with an outer mode block: refused at
     * compile time. */
    template <class Text, std::enable_if_t<detail::kTemporaryString<Text>, int> = 0>
    TrackerScope(const ModeScope &outer, Text &&label) : TrackerScope(outer) {
        static_assert(!detail::kTemporaryString<Text>,
                      "a label is a view the block keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the block");
        (void)label;
    }

    /* True in an estimate pass: report the amounts, skip the work. */
    bool estimateOnly() const noexcept { return estimateOnly_ != 0; }
    /* The entry's status: 0, or the start notification's positive status. */
    Status startStatus() const noexcept { return startStatus_; }

    /* Adds work done (the estimate in an estimate pass). Returns the
     * callback's zero or positive status; throws for a negative one. */
    Status reportWork(double amount) { return report<ostd_progressTrackerBlock_reportWork>(amount); }
    /* Adds to the estimate. Returns or throws as reportWork. */
    Status reportEstimate(double amount) { return report<ostd_progressTrackerBlock_reportEstimate>(amount); }

  private:
    // A report returns its callback's status unchanged, so a callable's
    // exception comes with a negative one: the slot is emptied on that way
    // only, and a report that succeeds costs the slot's two stores and a load
    // beside the C call.
    template <Status(OSTD_CALL *Report)(const ostd_progressTrackerBlock *, double)> Status report(double amount) {
        Status status;
        {
            const detail::SlotInPlace inPlace{detail::threadState(), kept_};
            status = Report(&block_, amount);
        }
        if (status < 0) OSTD_PROGRESS_DETAIL_UNLIKELY
            detail::throwReported(status, kept_);
        return status;
    }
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
 * outermost operation under a listening client it clears the thread's totals
 * (resetThread), so that operations run one after another each go from 0.0
 * to 1.0, and it runs first inside an estimate scope, where the block's
 * estimateOnly() is true (report the amounts, skip the work), then in the
 * work pass; nested in another operation it runs once, in the mode in force
 * there. Returns what the last run returns; a negative status anywhere is
 * thrown as for check(). */
template <class Operation> std::invoke_result_t<Operation &, TrackerScope &> twoPass(Operation &&operation) {
    using Result = std::invoke_result_t<Operation &, TrackerScope &>;
    if (threadNeedsExtraEstimate()) {
        // What an earlier operation under the same callback left in the
        // totals would skew this one's fractions.
        resetThread();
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
    } else if constexpr (std::is_reference_v<Result>) {
        Result result = std::invoke(operation, work);
        work.exit();
        return std::forward<Result>(result);
    } else {
        Result result = std::invoke(operation, work);
        work.exit();
        return result;
    }
}

/* twoPass with `label` on the thread's label path around both passes: the
 * client sees it from the start notification to the end. */
template <class Operation>
std::invoke_result_t<Operation &, TrackerScope &> twoPass(std::string_view label, Operation &&operation) {
    const LabelScope labelled{label};
    return twoPass(std::forward<Operation>(operation));
}

} // namespace ostd::progress

#undef OSTD_PROGRESS_DETAIL_LIKELY
#undef OSTD_PROGRESS_DETAIL_UNLIKELY
#undef OSTD_PROGRESS_DETAIL_COLD
#undef OSTD_PROGRESS_DETAIL_INLINE
#undef OSTD_PROGRESS_DETAIL_EH_GLOBALS

#endif /* OSTD_PROGRESS_HPP */
