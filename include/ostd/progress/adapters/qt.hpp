// SPDX-License-Identifier: MIT
/*
 * ostd/progress/adapters/qt.hpp: operations on Qt's worker threads, shown on the GUI
 * thread; and Qt's own progress (QPromise, QFutureInterface) taken in.
 *
 * Bridge lives on the GUI thread. Its listener() is the callable of a
 * Callback on the worker, and run() starts an operation on a QThreadPool
 * (QtConcurrent::run) with that Callback installed. Each notification is
 * kept in a UiClient (ostd/progress/ui.hpp) and wakes the GUI thread with a
 * queued call, at most one in flight: the GUI thread then shows the latest
 * value, label path and state in every QProgressDialog attached with
 * attach(), and hands the snapshot to every handler given to onChange().
 * A Cancel, however the dialog is given it (its button, Escape, closing it,
 * reject(), or cancel() called from code), asks the work to stop, and so do
 * cancel() on the future that run() returned and the destruction of an
 * attached dialog or of a handler's context while the work runs.
 *
 *     progress::qt::Bridge progress;
 *     QProgressDialog dialog{"Copying", "Cancel", 0, 1000};
 *     dialog.setMinimumDuration(500); // shown only for work that lasts
 *     progress.attach(&dialog);
 *     progress.onChange(&window, [&](const progress::UiSnapshot &s) { if (s.ended()) report(s.state()); });
 *     QFuture<void> done = progress.run([&] { copyFiles(); });
 *
 * The dialog is driven only by setValue() and reset(): it shows itself as
 * QProgressDialog decides from its minimumDuration, hides at the end (with
 * autoReset and autoClose, Qt's defaults) and, once cancelled, is not shown
 * again by the work's last values. Its label is made plain text: labels come
 * from outside and are never read as rich text.
 *
 * The future run() returns ends as the work does: with its result when it
 * returns; cancelled, with no result and nothing to throw, when it unwinds
 * from this bridge's stop (the Error that carries the stop's status is
 * taken there); with the work's own exception otherwise, which
 * waitForFinished() and result() rethrow (inside QUnhandledException unless
 * it is a QException). So a program that waits for the future after a
 * Cancel goes on; check isCanceled() before taking a result.
 *
 * The worker never touches a QObject: it writes the UiClient and posts to
 * the application object; the GUI side may be destroyed while work runs (a
 * window closed): the work is then asked to stop, and its late wake-ups find
 * nothing to update. Bridge and the dialogs and receivers it updates
 * belong to the thread of the QCoreApplication, which must outlive the work.
 *
 * followFuture() goes the other way: inside a tracked operation it waits for
 * a QFuture (of a QPromise or a QFutureInterface, QtConcurrent::run's
 * included) and reports its progress (progressValue() within its range) as
 * a share of the operation's block; the client's cancel cancels the future,
 * and a future cancelled elsewhere ends the call with the stop's Error.
 *
 * Header-only, C++17; needs Qt 6 Core, Widgets and Concurrent.
 */
#ifndef OSTD_PROGRESS_QT_HPP
#define OSTD_PROGRESS_QT_HPP

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QFuture>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QPromise>
#include <QtCore/QString>
#include <QtCore/QThreadPool>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressDialog>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/adapters/fraction_share.hpp"
#include "ostd/progress/ui.hpp"

namespace ostd::progress::qt {

class Bridge;

namespace detail {
// What the worker and the GUI side share; it outlives whichever ends last.
struct Shared {
    explicit Shared(std::string_view separator) : ui(separator) {}
    UiClient ui;
    std::atomic<bool> posted{false}; // a wake-up of the GUI thread is in flight
    std::atomic<int> unfinished{0};  // operations run() started whose work has not returned
    Bridge *owner = nullptr;         // read and written on the GUI thread only
};

// One run()'s claim on `unfinished`, given back once: when the work returns
// or throws, or when the pool drops the task unrun (its callable destroyed).
class RunClaim {
  public:
    explicit RunClaim(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {
        shared_->unfinished.fetch_add(1, std::memory_order_acq_rel);
    }
    RunClaim(RunClaim &&other) noexcept : shared_(std::move(other.shared_)) {}
    RunClaim &operator=(RunClaim &&) = delete;
    ~RunClaim() { release(); }
    void release() noexcept {
        if (shared_ != nullptr) shared_->unfinished.fetch_sub(1, std::memory_order_acq_rel);
        shared_ = nullptr;
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// QProgressDialog::cancel() called from code emits nothing, and a dialog
// not yet shown hides nothing: the GUI thread looks at the attached
// dialogs' wasCanceled() on a short timer while work runs. A plain QObject
// subclass (no moc): a virtual override is all it needs.
class CancelWatch final : public QObject {
  public:
    explicit CancelWatch(Bridge &owner) noexcept : owner_(owner) {}
    void watch() {
        if (timer_ == 0) timer_ = startTimer(kIntervalMs, Qt::CoarseTimer);
    }
    static constexpr int kIntervalMs = 20;

  protected:
    void timerEvent(QTimerEvent *event) override;

  private:
    Bridge &owner_;
    int timer_ = 0;
};
} // namespace detail

/* The worker's callable: a Callback over it (by value) notifies the
 * Bridge that gave it out and asks through its stop request. */
class Listener {
  public:
    Status operator()(const Notification &notification);
    /* The stop request of the Bridge that gave this out. */
    StopSource &stopSource() noexcept { return shared_->ui.stopSource(); }

  private:
    friend class Bridge;
    explicit Listener(std::shared_ptr<detail::Shared> shared) noexcept : shared_(std::move(shared)) {}
    std::shared_ptr<detail::Shared> shared_;
    // The future of the run() this serves: its cancel() is a stop as well,
    // heard at the notifications (one atomic load each). Only run() sets
    // it: a QFuture made by default reads as cancelled.
    QFuture<void> future_;
    bool followsFuture_ = false;
};

/* Follows one operation run on a worker for a GUI thread: values, labels
 * and the end delivered there, a dialog driven, its Cancel as the stop. */
class Bridge {
  public:
    /* On the GUI thread; `separator` joins the labels of the path. */
    explicit Bridge(std::string_view separator = " / ") : shared_(std::make_shared<detail::Shared>(separator)) {
        shared_->owner = this;
    }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;
    /* Asks the work to stop: nothing shows it any more. */
    ~Bridge() {
        shared_->owner = nullptr;
        shared_->ui.requestStop();
        if (destroyedWhileShowing_ != nullptr) *destroyedWhileShowing_ = true;
        for (const QMetaObject::Connection &connection : connections_)
            QObject::disconnect(connection);
    }

    /* The callable for a Callback on the worker. */
    Listener listener() const { return Listener{shared_}; }

    /* Runs `operation()` on `pool` with listener()'s Callback installed.
     * The future has its result; or it is cancelled, holding no result and
     * no exception, when the work unwound from this bridge's stop (an
     * Error with the stop's status); or it holds the work's own exception
     * (inside QUnhandledException, as QtConcurrent keeps it). Its cancel()
     * asks the work to stop. */
    template <class Operation> auto run(Operation operation, QThreadPool *pool = QThreadPool::globalInstance()) {
        using Result = std::decay_t<std::invoke_result_t<Operation &>>;
        if (pool == nullptr) pool = QThreadPool::globalInstance();
        for (Dialog &attached : dialogs_) // a Cancel left from an earlier run is not this one's
            attached.sawCancel = !attached.dialog.isNull() && attached.dialog->wasCanceled();
        runsAtStart_ = shared_->ui.poll().generation();
        detail::RunClaim claim{shared_};
        if (watch_ != nullptr) watch_->watch();
        return QtConcurrent::run(pool, [listener = listener(), operation = std::move(operation),
                                        claim = std::move(claim)](QPromise<Result> &promise) mutable {
            const std::shared_ptr<detail::Shared> shared = listener.shared_;
            listener.future_ = QFuture<void>(promise.future());
            listener.followsFuture_ = true;
            struct Returned { // the claim is given back on every way out of the work
                detail::RunClaim &claim;
                ~Returned() { claim.release(); }
            } returned{claim};
            try {
                Callback<Listener> callback{listener};
                CallbackScope listening{callback};
                if constexpr (std::is_void_v<Result>) {
                    std::invoke(operation);
                } else {
                    promise.addResult(std::invoke(operation));
                }
            } catch (const Error &error) {
                const Status stop = shared->ui.stopStatus();
                if (stop == 0 || error.status() != stop) throw; // the work's own failure: the future keeps it
                promise.future().cancel();
            }
        });
    }

    /* Shows the work in `dialog` from now on (see the top of the header) and
     * maps its Cancel, however given, to requestStop(). The dialog may be
     * destroyed first: while work runs, that stops it too. */
    void attach(QProgressDialog *dialog) {
        if (dialog == nullptr) throw std::invalid_argument("ostd::progress::qt::Bridge::attach: null dialog");
        for (const Dialog &attached : dialogs_)
            if (attached.dialog == dialog) return;
        auto *label = new QLabel(dialog->labelText(), dialog);
        label->setTextFormat(Qt::PlainText);
        dialog->setLabel(label); // the dialog owns it
        std::weak_ptr<detail::Shared> weak = shared_;
        const auto cancel = [weak] {
            if (const auto shared = weak.lock()) shared->ui.requestStop();
        };
        QObject::connect(dialog, &QProgressDialog::canceled, dialog, cancel); // the button, Escape, closing
        QObject::connect(dialog, &QDialog::rejected, dialog, cancel);         // reject() from code
        stopWhenDestroyed(dialog);
        if (watch_ == nullptr) watch_ = std::make_unique<detail::CancelWatch>(*this);
        if (shared_->unfinished.load(std::memory_order_acquire) > 0) watch_->watch();
        dialogs_.push_back(Dialog{dialog, dialog->labelText(), dialog->wasCanceled()});
    }

    /* Calls `handler(const UiSnapshot &)` on the GUI thread with each new
     * snapshot while `context` lives (null: for as long as this does). */
    template <class Handler> void onChange(QObject *context, Handler handler) {
        std::function<void(const UiSnapshot &)> function(std::move(handler));
        if (!function) throw std::invalid_argument("ostd::progress::qt::Bridge::onChange: null handler");
        if (context != nullptr) stopWhenDestroyed(context);
        handlers_.push_back(Receiver{context, context != nullptr, std::move(function)});
    }

    /* The Cancel of a UI without a dialog. */
    void requestStop(Status status = kStatusCancelled) noexcept { shared_->ui.requestStop(status); }
    /* True once a stop was asked for and not withdrawn. */
    bool stopRequested() const noexcept { return shared_->ui.stopRequested(); }
    /* Withdraws a stop request, for the next operation (once the last has
     * ended: a request withdrawn from running work is lost to it). */
    void reset() noexcept { shared_->ui.reset(); }

    /* The snapshot last shown, and the client it comes from. */
    const UiSnapshot &shown() const noexcept { return shown_; }
    /* The client the snapshots come from. */
    const UiClient &client() const noexcept { return shared_->ui; }

  private:
    friend class Listener;
    friend class detail::CancelWatch;

    struct Dialog {
        QPointer<QProgressDialog> dialog;
        QString label;  // last set, so that an unchanged label is not laid out again
        bool sawCancel; // wasCanceled() when last looked at: only a new Cancel stops the work
    };

    // True while the operation of the last run() has not ended: it was
    // claimed and not given back, and no end of it has been shown yet (a
    // dialog deleted by the end's own handler does not stop the next run).
    bool workRunning() const noexcept {
        if (shared_->unfinished.load(std::memory_order_acquire) == 0) return false;
        const UiSnapshot latest = shared_->ui.poll();
        return !(latest.ended() && latest.generation() > runsAtStart_);
    }

    // The GUI side going away stops the work it was showing; not a later one.
    void stopWhenDestroyed(QObject *object) {
        connections_.push_back(QObject::connect(object, &QObject::destroyed, [this] {
            if (workRunning()) shared_->ui.requestStop();
        }));
    }

    // The watch's tick: a Cancel given since the last look stops the work;
    // the timer ends with the work.
    bool lookForCancels() {
        for (Dialog &attached : dialogs_) {
            if (attached.dialog.isNull()) continue;
            const bool cancelled = attached.dialog->wasCanceled();
            if (cancelled && !attached.sawCancel) shared_->ui.requestStop();
            attached.sawCancel = cancelled;
        }
        return shared_->unfinished.load(std::memory_order_acquire) > 0;
    }
    struct Receiver {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void(const UiSnapshot &)> handler;
    };

    // The worker's wake-up, queued to the application's thread.
    static void post(const std::shared_ptr<detail::Shared> &shared) {
        QCoreApplication *application = QCoreApplication::instance();
        if (application == nullptr) {
            shared->posted.store(false, std::memory_order_relaxed);
            return;
        }
        QMetaObject::invokeMethod(
            application,
            [weak = std::weak_ptr<detail::Shared>(shared)] {
                const auto alive = weak.lock();
                if (alive == nullptr) return;
                // Cleared before the poll, by an exchange that reads the
                // worker's: a notification kept after it posts again.
                alive->posted.exchange(false, std::memory_order_acq_rel);
                if (alive->owner != nullptr) alive->owner->show();
            },
            Qt::QueuedConnection);
    }

    // A dialog's setValue() may run the event loop (a modal one does), and a
    // handler may destroy this object or throw: all three are met here.
    void show() {
        if (showing_) {
            showAgain_ = true;
            return;
        }
        bool destroyed = false;
        // Left by a return or an exception alike; untouched once destroyed.
        struct Showing {
            Bridge &self;
            bool &destroyed;
            Showing(Bridge &progress, bool &flag) noexcept : self(progress), destroyed(flag) {
                self.showing_ = true;
                self.destroyedWhileShowing_ = &destroyed;
            }
            ~Showing() {
                if (destroyed) return;
                self.showing_ = false;
                self.destroyedWhileShowing_ = nullptr;
            }
        } showing{*this, destroyed};
        do {
            showAgain_ = false;
            if (!shared_->ui.poll(shown_)) continue;
            const UiSnapshot snapshot = shown_;
            for (std::size_t i = 0; i < dialogs_.size(); ++i) {
                if (dialogs_[i].dialog.isNull()) continue;
                showIn(dialogs_[i], snapshot);
                if (destroyed) return;
            }
            for (std::size_t i = 0; i < handlers_.size(); ++i) {
                if (handlers_[i].hasContext && handlers_[i].context.isNull()) continue;
                const std::function<void(const UiSnapshot &)> handler = handlers_[i].handler; // may add handlers
                handler(snapshot);
                if (destroyed) return;
            }
        } while (showAgain_);
    }

    static void showIn(Dialog &target, const UiSnapshot &shown) {
        QProgressDialog &dialog = *target.dialog;
        if (dialog.wasCanceled()) return; // hidden by its Cancel: the last values do not show it again
        if (shown.state() == UiState::running) {
            const QString label = QString::fromUtf8(shown.label().data(), static_cast<qsizetype>(shown.label().size()));
            if (label != target.label) {
                target.label = label;
                dialog.setLabelText(label);
            }
        }
        const int low = dialog.minimum(), high = dialog.maximum();
        if (high <= low) { // a busy indicator: only the end matters
            if (shown.ended()) dialog.reset();
            return;
        }
        switch (shown.state()) {
        case UiState::idle: break;
        case UiState::running: {
            // Below the maximum until the end: reaching it resets the dialog.
            // setValue() is the last use of the dialog here: a modal one runs
            // the event loop inside it, which may delete it.
            const double span = static_cast<double>(high) - low;
            const double at = std::floor(static_cast<double>(shown.value()) * span);
            dialog.setValue(low + static_cast<int>(std::min(at, span - 1.0)));
            break;
        }
        case UiState::completed: dialog.setValue(high); break;
        case UiState::cancelled:
        case UiState::failed: dialog.reset(); break;
        }
    }

    std::shared_ptr<detail::Shared> shared_;
    std::vector<Dialog> dialogs_;
    std::vector<Receiver> handlers_;
    std::vector<QMetaObject::Connection> connections_; // to this object: cut when it goes
    std::unique_ptr<detail::CancelWatch> watch_;       // made with the first dialog
    std::uint64_t runsAtStart_ = 0;                    // the client's generation when run() last started
    UiSnapshot shown_;
    bool showing_ = false;
    bool showAgain_ = false;
    bool *destroyedWhileShowing_ = nullptr;
};

inline void detail::CancelWatch::timerEvent(QTimerEvent *event) {
    if (event->timerId() != timer_) return QObject::timerEvent(event);
    if (owner_.lookForCancels()) return;
    killTimer(timer_);
    timer_ = 0;
}

/* The name of the first release; qt::Bridge since. */
using QtProgress [[deprecated("renamed ostd::progress::qt::Bridge")]] = Bridge;

inline Status Listener::operator()(const Notification &notification) {
    if (followsFuture_ && future_.isCanceled()) shared_->ui.requestStop();
    const Status status = shared_->ui(notification);
    if (!shared_->posted.exchange(true, std::memory_order_acq_rel)) {
        try {
            Bridge::post(shared_);
        } catch (...) {
            shared_->posted.store(false, std::memory_order_relaxed); // the next notification tries again
            throw;
        }
    }
    return status;
}

/* Inside a tracked operation: waits for `future`, reporting its progress
 * into `block` as `share` of the block's work. In the estimate pass, report
 * `share` as the estimate (block.reportEstimate(share)) rather than start
 * the task. Qt keeps a future's progress without telling a thread that has no
 * event loop, so the future is looked at every `interval`. A negative status
 * from the client cancels the future, waits for its task to end (a QPromise
 * task ends early once it sees isCanceled()), and is thrown; an exception of
 * the task comes out as Qt rethrows it. A future cancelled elsewhere did not
 * do its work: once its task has ended, Error(kStatusCancelled) is thrown
 * and the rest of the share is not reported. Returns the last report's
 * status. */
template <class T>
Status followFuture(TrackerScope &block, QFuture<T> future, double share = 1.0,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    FractionShare reporting{block, share};
    for (;;) {
        const bool finished = future.isFinished();
        const int low = future.progressMinimum(), high = future.progressMaximum();
        if (high > low)
            reporting.reportFraction((static_cast<double>(future.progressValue()) - low) /
                                     (static_cast<double>(high) - low));
        if (reporting.cancelled()) {
            future.cancel();
            try {
                future.waitForFinished();
            } catch (const std::exception &) {
                // the client's cancel is what this call reports (QException is a std::exception)
            }
            break;
        }
        if (finished) {
            future.waitForFinished(); // rethrows the task's exception
            if (future.isCanceled())
                throw Error(kStatusCancelled, "ostd::progress::qt::followFuture: the future was cancelled");
            break;
        }
        std::this_thread::sleep_for(interval);
    }
    return reporting.finish();
}

} // namespace ostd::progress::qt

#endif /* OSTD_PROGRESS_QT_HPP */
