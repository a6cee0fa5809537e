// SPDX-License-Identifier: MIT
/*
 * ostd/progress/python.hpp: a bound C++ function that reports into Python's
 * progress() and stops on Ctrl-C, in one line of a pybind11 module.
 *
 *     PYBIND11_MODULE(geometry, m) {
 *         m.def("simplify", ostd::progress::python::reporting(&simplify));
 *     }
 *
 *     # Python
 *     with ostd_progress.progress(tqdm(desc="simplify")):
 *         geometry.simplify(mesh)
 *
 * The wrapped function keeps its signature, so pybind11 converts its
 * arguments and result as for the bare function. At each call it:
 *   - finds the progress() the calling thread is inside (none: it only
 *     releases the GIL);
 *   - installs a client of this module on the thread that hands every
 *     notification on to the one progress() installed, with the labels this
 *     module's LabelScopes put on the path (labels live in the header, so each
 *     shared object has its own list: without this hop a bar would not see
 *     them), and links this module's stopRequested() to progress()'s stop
 *     request;
 *   - releases the GIL for the call, so the package's drawing thread and any
 *     other Python thread run meanwhile;
 *   - once the work has unwound after a stop (Ctrl-C, an exception of the
 *     Python callable), raises the Python exception behind it:
 *     KeyboardInterrupt, or the callable's own, unchanged. Any other C++
 *     exception reaches Python as pybind11 translates it, message kept.
 *
 * Arguments are converted before the GIL is released, so a parameter may not
 * be a Python object (py::object, py::list...): refused at compile time.
 * A function that takes a Python object or calls back into Python keeps the
 * GIL: bind it bare, and progress() shows its values once it returns.
 *
 * No call guard (py::call_guard<...>) is offered: a guard sees no exception,
 * so it could not turn a stop into the Python exception behind it, and a
 * guard's destructor that takes the GIL back cannot be left by the forced
 * unwind of a thread that the finalizing interpreter ends there.
 *
 * Needs pybind11, and so Python.h: build it into a pybind11 module
 * (pybind11_add_module puts both on the include path). At run time it needs
 * the ostd_progress Python package. Nanobind is not supported: it is
 * not packaged by Debian 12. C++17.
 */
#ifndef OSTD_PROGRESS_PYTHON_HPP
#define OSTD_PROGRESS_PYTHON_HPP

// Qt's keyword macros would rewrite names in Python's headers (PyType_Spec
// has a member `slots`): put aside around them.
#include "ostd/progress/detail/qt_keywords_aside.hpp"
#include <pybind11/pybind11.h>
#include "ostd/progress/detail/qt_keywords_restored.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#    include <cxxabi.h>
#endif

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"

namespace ostd::progress {
namespace detail {

// What the package's _native module hands a bound module for one progress():
// plain fields of one layout, reached through a capsule whose name carries
// the layout's number, so a module built against another layout is told so
// instead of reading the wrong fields.
struct PythonSession {
    std::uint32_t layout;
    StopSource *stop; // progress()'s stop request: Ctrl-C, the callable's exception
    // Set by a bound module's client for the length of one notification it
    // hands on, on the working thread: that module's label path.
    const char *foreignLabel;
    std::size_t foreignLabelSize;
    // Set with them for the end notification: whether the work ended without
    // running to its end (a stop, an exception), which only this module's
    // layer can tell.
    std::int32_t endNotCompleted;
};
inline constexpr std::uint32_t kPythonSessionLayout = 1;
inline constexpr const char *kPythonSessionCapsule = "ostd_progress._native.session.1";

// The client a bound call installs: it hands each notification on to the
// callback that was installed before it (progress()'s), with this module's
// labels beside it. No allocation: the path is joined into a fixed buffer.
class PythonForward {
  public:
    explicit PythonForward(PythonSession &session) noexcept : session_(session) {}

    Status operator()(const Notification &notification) {
        if (block_ == nullptr || block_->savedCallback.function == nullptr) return 0;
        const ostd_progress &record = notification.record();
        char text[256];
        std::size_t used = 0;
        for (std::string_view label : labelPath()) {
            if (used != 0) append(text, used, " / ");
            append(text, used, label);
        }
        ostd_progress handed = record;
        handed.params = block_->savedCallback.params;
        session_.foreignLabel = text;
        session_.foreignLabelSize = used;
        session_.endNotCompleted = notification.ended() && !notification.completed() ? 1 : 0;
        struct Clear {
            PythonSession &session;
            ~Clear() {
                session.foreignLabel = nullptr;
                session.foreignLabelSize = 0;
                session.endNotCompleted = 0;
            }
        } clear{session_};
        return block_->savedCallback.function(&handed);
    }
    StopSource &stopSource() noexcept { return *session_.stop; }
    void handOnFrom(const ostd_progressCallbackBlock &block) noexcept { block_ = &block; }

  private:
    static void append(char (&text)[256], std::size_t &used, std::string_view part) noexcept {
        const std::size_t room = sizeof text - used;
        const std::size_t size = part.size() < room ? part.size() : room;
        std::memcpy(text + used, part.data(), size);
        used += size;
    }

    PythonSession &session_;
    const ostd_progressCallbackBlock *block_ = nullptr;
};

template <class T>
inline constexpr bool kPythonObject = std::is_base_of_v<pybind11::handle, std::remove_cv_t<std::remove_reference_t<T>>>;

inline bool pythonFinalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A reference dropped only while the GIL is held: a thread that ends without
// it (see withoutGil) leaves it, rather than touch the interpreter unlocked.
struct HeldWithGil {
    pybind11::object object;
    HeldWithGil() = default;
    HeldWithGil(const HeldWithGil &) = delete;
    HeldWithGil &operator=(const HeldWithGil &) = delete;
    ~HeldWithGil() {
        if (PyGILState_Check() == 0) (void)object.release();
    }
};

// The session of the progress() the calling thread is inside, or null; the
// capsule keeps it alive for the call. Needs the GIL.
inline PythonSession *currentPythonSession(HeldWithGil &native, HeldWithGil &holder) {
    // Imports fail once finalizing begins, and a call that releases the GIL
    // then may never get it back.
    if (pythonFinalizing()) throw std::runtime_error("ostd_progress: the interpreter is finalizing");
    native.object = pybind11::module_::import("ostd_progress._native");
    holder.object = native.object.attr("_current")();
    if (holder.object.is_none()) return nullptr;
    auto *session = static_cast<PythonSession *>(PyCapsule_GetPointer(holder.object.ptr(), kPythonSessionCapsule));
    if (session == nullptr) throw pybind11::error_already_set();
    if (session->layout != kPythonSessionLayout)
        throw std::runtime_error("ostd_progress: this module was built against another version of the package");
    return session;
}

// Runs `work` on this thread with the GIL released. Taking the GIL back is
// not left to a destructor: a thread that the finalizing interpreter ends
// there (it ends any thread that asks for the GIL then) unwinds from it, and
// a destructor would be noexcept.
template <class Work> auto withoutGil(Work &&work) {
    using Result = std::invoke_result_t<Work &>;
    std::exception_ptr thrown;
    std::optional<std::conditional_t<std::is_void_v<Result>, char, Result>> result;
    PyThreadState *state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<Result>) {
            work();
            result.emplace('\0');
        } else {
            result.emplace(work());
        }
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
        throw; // the thread ends: it has no GIL to take back
#endif
    } catch (...) {
        thrown = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (thrown) std::rethrow_exception(thrown);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

template <class R, class... Args> struct ReportingCall {
    static_assert(!(kPythonObject<Args> || ...),
                  "ostd::progress::python::reporting: a parameter is a Python object, which cannot be used with the "
                  "GIL released; bind this function bare");
    static_assert(!kPythonObject<R>, "ostd::progress::python::reporting: the result is a Python object, which cannot "
                                     "be made with the GIL released; bind this function bare");

    template <class F> static R call(F &function, Args... args) {
        HeldWithGil native;
        HeldWithGil holder;
        PythonSession *session = currentPythonSession(native, holder);
        auto run = [&]() -> R { return std::invoke(function, std::forward<Args>(args)...); };
        if (session == nullptr) return withoutGil(run);
        try {
            return withoutGil([&]() -> R {
                Callback<PythonForward> forward{std::in_place, *session};
                CallbackScope listening{forward};
                forward.function().handOnFrom(listening.native());
                // Inside work that already runs the client above is not
                // installed; the stop request is linked all the same.
                std::optional<StopLinkScope> linked;
                if (listening.native().installed == 0) linked.emplace(StopAccess::flag(*session->stop), threadState().stop);
                return run();
            });
        } catch (...) {
            // A stop unwinds the work with an exception of its own kind; the
            // Python exception that asked for it is raised instead.
            if (session->stop->requested()) native.object.attr("_raise_stop")(holder.object);
            throw;
        }
    }
};

template <class Signature> struct ReportingOf;
template <class R, class... Args> struct ReportingOf<R (*)(Args...)> { using type = ReportingCall<R, Args...>; };
template <class R, class... Args> struct ReportingOf<R (*)(Args...) noexcept> { using type = ReportingCall<R, Args...>; };
template <class C, class R, class... Args> struct ReportingOf<R (C::*)(Args...) const> {
    using type = ReportingCall<R, Args...>;
};
template <class C, class R, class... Args> struct ReportingOf<R (C::*)(Args...)> { using type = ReportingCall<R, Args...>; };
template <class C, class R, class... Args> struct ReportingOf<R (C::*)(Args...) const noexcept> {
    using type = ReportingCall<R, Args...>;
};
template <class C, class R, class... Args> struct ReportingOf<R (C::*)(Args...) noexcept> {
    using type = ReportingCall<R, Args...>;
};

template <class F, class = void> struct CallOf { using type = typename ReportingOf<F>::type; };
template <class F> struct CallOf<F, std::void_t<decltype(&F::operator())>> {
    using type = typename ReportingOf<decltype(&F::operator())>::type;
};

template <class F, class Call> struct Reporting;
template <class F, class R, class... Args> struct Reporting<F, ReportingCall<R, Args...>> {
    F function;
    R operator()(Args... args) { return ReportingCall<R, Args...>::call(function, std::forward<Args>(args)...); }
};
} // namespace detail

namespace python {

/* `function` (a function pointer, or a lambda or function object with one
 * operator()) as a function of the same signature that runs with the GIL
 * released, reports into the calling thread's ostd_progress.progress() and
 * stops on Ctrl-C (see the top of the file). */
template <class F> auto reporting(F function) {
    using Plain = std::decay_t<F>;
    static_assert(!std::is_member_pointer_v<Plain>,
                  "ostd::progress::python::reporting: bind a member function through a lambda that takes the object");
    return detail::Reporting<Plain, typename detail::CallOf<Plain>::type>{std::move(function)};
}

} // namespace python
} // namespace ostd::progress

#endif /* OSTD_PROGRESS_PYTHON_HPP */
