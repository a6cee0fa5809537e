// SPDX-License-Identifier: MIT
// ostd_progress._native: what the Python package needs from C++. A session is
// one progress(): a client installed on the thread that entered it, whose
// notifications land in a UiClient (lock-free, latest value wins) for the
// package's drawing thread to poll; on the main thread, a SIGINT handler that
// asks the work to stop and then hands the signal on to Python's own. Loops
// and two-pass operations written in Python report through the same thread.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/python.hpp"
#include "ostd/progress/share.hpp"
#include "ostd/progress/ui.hpp"

namespace py = pybind11;
namespace op = ostd::progress;
namespace detail = ostd::progress::detail;

namespace {

// Ctrl-C. One progress() at most runs on the main thread (nesting is
// refused), so one request serves it; it lives here, not in the session, so
// a signal that arrives while a session goes away never reaches freed memory.
struct Interrupt {
    op::StopSource stop;
    std::atomic<int> armed{0};
    std::atomic<int> heard{0};
    struct sigaction previous {};
};
Interrupt g_interrupt;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int signal, siginfo_t *info, void *context) {
    const int savedErrno = errno;
    if (g_interrupt.armed.load(std::memory_order_acquire) != 0) {
        g_interrupt.stop.requestStop();
        g_interrupt.heard.store(1, std::memory_order_release);
    }
    // Python's own handler then notes the signal as it always does: its
    // Python handler (KeyboardInterrupt by default) runs once the GIL is back.
    const struct sigaction &previous = g_interrupt.previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
    errno = savedErrno;
}

class Session;
thread_local Session *t_session = nullptr; // the progress() this thread is inside

std::string_view stateName(op::UiState state) { return op::toString(state); }

// Scopes of the C++ layer must be left on their thread, innermost first, or
// the process stops. Python decides when its objects go (a generator closed
// by the collector on another thread, a `with` left out of order), so every
// exit is checked first and refused with an exception; what cannot be left
// is kept, never destroyed.
void checkExit(std::thread::id thread, std::int32_t scopes, const char *what) {
    if (std::this_thread::get_id() != thread)
        throw std::runtime_error(std::string("ostd_progress: ") + what + " left on another thread than it was entered on");
    if (detail::threadState().scopes != scopes)
        throw std::runtime_error(std::string("ostd_progress: ") + what +
                                 " left while something entered inside it is still open");
}

class Session {
  public:
    explicit Session(std::string separator) : ui_(separator) {}
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void enter(py::object owner, bool catchInterrupt) {
        if (t_session != nullptr)
            throw std::runtime_error("ostd_progress.progress: this thread is already inside progress(); one bar a "
                                     "thread: report the inner work into the outer one (track, two_pass)");
        if (scopes_) throw std::runtime_error("ostd_progress.progress: a progress() is entered once");
        if (catchInterrupt) installHandler();
        link_.stop = stop_;
        stop_->reset();
        auto scopes = std::make_unique<Scopes>(*this);
        thread_ = std::this_thread::get_id();
        scopesAfterEntry_ = detail::threadState().scopes;
        scopes_ = std::move(scopes);
        owner_ = std::move(owner);
        t_session = this;
    }

    void exit() {
        if (!scopes_) return;
        checkExit(thread_, scopesAfterEntry_, "progress()");
        t_session = nullptr;
        scopes_.reset();
        owner_ = py::none();
        removeHandler();
    }

    // (value, label path, state, generation) of a notification newer than
    // the last one polled, or None.
    py::object poll() {
        if (!ui_.poll(shown_)) return py::none();
        op::UiState state = shown_.state();
        // An end that this module's layer took for a completion, where the
        // bound module's saw the work unwind.
        if (state == op::UiState::completed && endedEarly_.load(std::memory_order_acquire))
            state = stop_->requested() ? op::UiState::cancelled : op::UiState::failed;
        return py::make_tuple(shown_.value(), py::str(shown_.label().data(), shown_.label().size()),
                              stateName(state), shown_.generation());
    }
    void requestStop() noexcept { stop_->requestStop(); }
    bool stopRequested() const noexcept { return stop_->requested(); }
    bool interrupted() const noexcept { return handler_ && g_interrupt.heard.load(std::memory_order_acquire) != 0; }
    bool handlesInterrupt() const noexcept { return handler_; }
    detail::PythonSession &link() noexcept { return link_; }
    py::object &owner() noexcept { return owner_; }

    ~Session() {
        // A session whose scopes could not be left stays installed on its
        // thread: the memory its client points at must stay as well.
        if (scopes_ && (std::this_thread::get_id() != thread_ || detail::threadState().scopes != scopesAfterEntry_)) {
            (void)scopes_.release();
            return;
        }
        if (t_session == this) t_session = nullptr;
        scopes_.reset();
        removeHandler();
    }

  private:
    // The client: the UiClient, with the labels a bound module handed over
    // for this notification put innermost on the path.
    struct Client {
        Session &session;
        op::StopSource &stopSource() noexcept { return *session.stop_; }
        op::Status operator()(const op::Notification &notification) noexcept {
            const detail::PythonSession &link = session.link_;
            // Before the value is published: a poll that sees the end sees this too.
            if (notification.ended())
                session.endedEarly_.store(link.endNotCompleted != 0 || !notification.completed(),
                                          std::memory_order_release);
            else if (notification.value() == 0.0f)
                session.endedEarly_.store(false, std::memory_order_release);
            if (link.foreignLabel != nullptr && link.foreignLabelSize != 0) {
                const op::LabelScope foreign{std::string_view(link.foreignLabel, link.foreignLabelSize)};
                return session.ui_(notification);
            }
            return session.ui_(notification);
        }
    };
    struct Scopes {
        explicit Scopes(Session &session) : callback(std::in_place, Client{session}), listening(callback) {}
        op::Callback<Client> callback;
        op::CallbackScope listening;
    };

    void installHandler() {
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) != 0) return;
        // Ctrl-C ignored, or left to end the process: so it stays.
        if ((current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            return;
        g_interrupt.previous = current;
        g_interrupt.heard.store(0, std::memory_order_relaxed);
        g_interrupt.stop.reset();
        struct sigaction ours {};
        ours.sa_sigaction = &onInterrupt;
        ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
        sigemptyset(&ours.sa_mask);
        g_interrupt.armed.store(1, std::memory_order_release);
        if (sigaction(SIGINT, &ours, nullptr) != 0) {
            g_interrupt.armed.store(0, std::memory_order_release);
            return;
        }
        stop_ = &g_interrupt.stop;
        handler_ = true;
    }
    void removeHandler() noexcept {
        if (!handler_) return;
        handler_ = false;
        g_interrupt.armed.store(0, std::memory_order_release);
        // Put back what was there, unless the body set a handler of its own
        // meanwhile (signal.signal): that one stays.
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == &onInterrupt)
            sigaction(SIGINT, &g_interrupt.previous, nullptr);
    }

    op::UiClient ui_;
    op::StopSource ownStop_;
    op::StopSource *stop_ = &ownStop_;
    bool handler_ = false;
    detail::PythonSession link_{detail::kPythonSessionLayout, &ownStop_, nullptr, 0, 0};
    std::atomic<bool> endedEarly_{false}; // the last end was a stop or a failure
    op::UiSnapshot shown_;
    std::unique_ptr<Scopes> scopes_;
    std::thread::id thread_;
    std::int32_t scopesAfterEntry_ = 0;
    py::object owner_ = py::none();
};

// A loop of Python code over items, one unit each (see track() in the
// package): each item's body runs as a share of one unit, so C++ work called
// inside it moves the bar within that unit whatever it counts in.
class Loop {
  public:
    Loop(std::optional<double> total, std::string label) : total_(total), label_(std::move(label)) {}
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Enters; false when the items are to be skipped (an estimate pass).
    bool begin() {
        if (scopes_) throw std::runtime_error("ostd_progress.track: a loop is iterated once");
        auto scopes = std::make_unique<Scopes>();
        if (op::threadNeedsExtraEstimate()) {
            op::resetThread();
            op::EstimateScope estimating;
            op::TrackerScope estimate;
            if (total_) estimate.reportEstimate(*total_);
            estimate.exit();
            estimating.exit();
        }
        scopes->work.emplace(std::string_view(label_));
        thread_ = std::this_thread::get_id();
        scopes_ = std::move(scopes);
        scopesAfterEntry_ = detail::threadState().scopes;
        if (scopes_->work->estimateOnly()) {
            if (total_) scopes_->work->reportEstimate(*total_);
            return false;
        }
        return true;
    }
    void itemStart() {
        checkExit(thread_, scopesAfterEntry_, "track()");
        scopes_->item.emplace(*scopes_->work, 1.0);
    }
    void itemEnd() {
        if (!scopes_ || !scopes_->item) return;
        checkExit(thread_, scopesAfterEntry_ + 1, "a track() item");
        const bool relayed = scopes_->item->relayed();
        op::ShareScope &item = *scopes_->item;
        struct Reset {
            std::optional<op::ShareScope> &item;
            ~Reset() { item.reset(); }
        } reset{scopes_->item};
        item.exit();
        if (!relayed) scopes_->work->reportWork(0.0); // work of no known size still hears the stop
        op::throwIfStopRequested();
    }
    // Leaves the loop; an item left open (break, an exception in the body)
    // counts nothing.
    void close() {
        if (!scopes_) return;
        const std::int32_t expected = scopesAfterEntry_ + (scopes_->item ? 1 : 0);
        checkExit(thread_, expected, "track()");
        if (scopes_->item) abandon(scopes_->item);
        std::unique_ptr<Scopes> scopes = std::move(scopes_);
        scopes->work->exit();
    }
    ~Loop() {
        if (!scopes_) return;
        const std::int32_t expected = scopesAfterEntry_ + (scopes_->item ? 1 : 0);
        if (std::this_thread::get_id() != thread_ || detail::threadState().scopes != expected) {
            (void)scopes_.release(); // see checkExit
            return;
        }
        if (scopes_->item) abandon(scopes_->item);
        scopes_.reset();
    }

  private:
    struct Scopes {
        std::optional<op::TrackerScope> work;
        std::optional<op::ShareScope> item;
    };
    // A share reports the rest of its unit unless an exception leaves it:
    // one is thrown around its destruction, so that an item the loop left
    // counts as not done.
    static void abandon(std::optional<op::ShareScope> &item) noexcept {
        struct Abandoned {};
        try {
            struct Reset {
                std::optional<op::ShareScope> &item;
                ~Reset() { item.reset(); }
            } reset{item};
            throw Abandoned{};
        } catch (const Abandoned &) {
        }
    }

    std::optional<double> total_;
    std::string label_;
    std::unique_ptr<Scopes> scopes_;
    std::thread::id thread_;
    std::int32_t scopesAfterEntry_ = 0;
};

// The block a Python two-pass operation reports through, valid during its call.
struct Block {
    op::TrackerScope *scope;
    op::TrackerScope &get() const {
        if (scope == nullptr) throw std::runtime_error("ostd_progress: a two_pass block used after its pass");
        return *scope;
    }
};

bool finalizing() { return detail::pythonFinalizing(); }

} // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The C++ side of ostd_progress; use the package, not this module.";
    py::register_exception<op::Error>(m, "Error", PyExc_RuntimeError);

    py::class_<Session>(m, "Session")
        .def(py::init<std::string>(), py::arg("separator") = " / ")
        .def("enter", &Session::enter, py::arg("owner"), py::arg("catch_interrupt"))
        .def("exit", &Session::exit)
        .def("poll", &Session::poll)
        .def("request_stop", &Session::requestStop)
        .def_property_readonly("stop_requested", &Session::stopRequested)
        .def_property_readonly("interrupted", &Session::interrupted)
        .def_property_readonly("handles_interrupt", &Session::handlesInterrupt);

    py::class_<Loop>(m, "Loop")
        .def(py::init<std::optional<double>, std::string>())
        .def("begin", &Loop::begin)
        .def("item_start", &Loop::itemStart)
        .def("item_end", &Loop::itemEnd)
        .def("close", &Loop::close);

    py::class_<Block>(m, "Block")
        .def_property_readonly("estimate_only", [](const Block &block) { return block.get().estimateOnly(); })
        .def("report_estimate", [](const Block &block, double amount) { block.get().reportEstimate(amount); })
        .def("report_work", [](const Block &block, double amount) { block.get().reportWork(amount); });

    m.def("two_pass", [](py::function operation, std::string label) {
        return op::twoPass(std::string_view(label), [&](op::TrackerScope &scope) {
            // Owned by Python, which may keep it: it is only emptied after the pass.
            py::object block = py::cast(Block{&scope});
            struct Invalidate {
                py::object &block;
                ~Invalidate() { block.cast<Block &>().scope = nullptr; }
            } invalidate{block};
            return operation(block);
        });
    });

    // The calling thread's session for a bound module, or None.
    m.def("_current", []() -> py::object {
        if (finalizing()) throw std::runtime_error("ostd_progress: the interpreter is finalizing");
        if (t_session == nullptr) return py::none();
        return py::capsule(&t_session->link(), detail::kPythonSessionCapsule);
    });
    // Raises the Python exception behind the stop of the calling thread's work.
    m.def("_raise_stop", [](py::object) {
        if (t_session != nullptr && !t_session->owner().is_none()) t_session->owner().attr("_raise_stop")();
    });
    m.def("_check_signals", []() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
    m.def("_finalizing", &finalizing);
    // Whether SIGINT is handled here now, for the tests of its restoration.
    m.def("_handles_sigint_now", []() {
        struct sigaction current {};
        return sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
               current.sa_sigaction == &onInterrupt;
    });
}
