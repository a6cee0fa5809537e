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
 * The dialog's Cancel button (or its closing) asks the work to stop.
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
 * The worker never touches a QObject: it writes the UiClient and posts to
 * the application object; the GUI side may be destroyed while work runs (a
 * window closed): the work is then asked to stop, and its late wake-ups find
 * nothing to update. Bridge and the dialogs and receivers it updates
 * belong to the thread of the QCoreApplication, which must outlive the work.
 *
 * followFuture() goes the other way: inside a tracked operation it waits for
 * a QFuture (of a QPromise or a QFutureInterface, QtConcurrent::run's
 * included) and reports its progress (progressValue() within its range) as
 * a share of the operation's block; the client's cancel cancels the future.
 *
 * Header-only, C++17; needs Qt 6 Core, Widgets and Concurrent.
 */
#ifndef OSTD_PROGRESS_QT_HPP
#define OSTD_PROGRESS_QT_HPP

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QFuture>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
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
    Bridge *owner = nullptr;     // read and written on the GUI thread only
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
    }

    /* The callable for a Callback on the worker. */
    Listener listener() const { return Listener{shared_}; }

    /* Runs `operation()` on `pool` with listener()'s Callback installed;
     * the future has its result, or its exception (the stop's Error
     * included, inside QUnhandledException, as QtConcurrent keeps it). */
    template <class Operation> auto run(Operation operation, QThreadPool *pool = QThreadPool::globalInstance()) {
        if (pool == nullptr) pool = QThreadPool::globalInstance();
        return QtConcurrent::run(pool, [listener = listener(), operation = std::move(operation)]() mutable {
            Callback<Listener> callback{listener};
            CallbackScope listening{callback};
            return std::invoke(operation);
        });
    }

    /* Shows the work in `dialog` from now on (see the top of the header) and
     * maps its Cancel to requestStop(). The dialog may be destroyed first. */
    void attach(QProgressDialog *dialog) {
        if (dialog == nullptr) throw std::invalid_argument("ostd::progress::qt::Bridge::attach: null dialog");
        for (const Dialog &attached : dialogs_)
            if (attached.dialog == dialog) return;
        auto *label = new QLabel(dialog->labelText(), dialog);
        label->setTextFormat(Qt::PlainText);
        dialog->setLabel(label); // the dialog owns it
        std::weak_ptr<detail::Shared> weak = shared_;
        QObject::connect(dialog, &QProgressDialog::canceled, dialog, [weak] {
            if (const auto shared = weak.lock()) shared->ui.requestStop();
        });
        dialogs_.push_back(Dialog{dialog, dialog->labelText()});
    }

    /* Calls `handler(const UiSnapshot &)` on the GUI thread with each new
     * snapshot while `context` lives (null: for as long as this does). */
    template <class Handler> void onChange(QObject *context, Handler handler) {
        std::function<void(const UiSnapshot &)> function(std::move(handler));
        if (!function) throw std::invalid_argument("ostd::progress::qt::Bridge::onChange: null handler");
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

    struct Dialog {
        QPointer<QProgressDialog> dialog;
        QString label; // last set, so that an unchanged label is not laid out again
    };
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
    UiSnapshot shown_;
    bool showing_ = false;
    bool showAgain_ = false;
    bool *destroyedWhileShowing_ = nullptr;
};

/* The name of the first release; qt::Bridge since. */
using QtProgress [[deprecated("renamed ostd::progress::qt::Bridge")]] = Bridge;

inline Status Listener::operator()(const Notification &notification) {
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
 * the task comes out as Qt rethrows it. Returns the last report's status. */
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
            break;
        }
        std::this_thread::sleep_for(interval);
    }
    return reporting.finish();
}

} // namespace ostd::progress::qt

#endif /* OSTD_PROGRESS_QT_HPP */
