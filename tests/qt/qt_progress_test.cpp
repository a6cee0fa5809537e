// SPDX-License-Identifier: MIT
// The Qt bridge: work on QThreadPool threads shown on the GUI thread, in a
// QProgressDialog and in handlers; Cancel given every way, the future's end,
// minimumDuration, a modal dialog that runs the event loop inside
// setValue(), and a GUI side destroyed while the work runs.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEvent>
#include <QtCore/QException>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressDialog>
#include <QtWidgets/QPushButton>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/adapters/qt.hpp"

namespace {

using namespace ostd::progress;
using qt::Bridge;

// One QApplication for the whole program, on the offscreen platform unless
// the environment names another.
class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { application_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "qt_progress";
    char *argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};
const auto *const g_application = ::testing::AddGlobalTestEnvironment(new QtApplication);

// Runs the GUI thread's event loop until `done()`; false if a minute passed
// first (a hang, not a measure).
template <class Done> bool processEventsUntil(Done &&done) {
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Tracked work of `steps` steps, each under "file k", `pause` long.
void steps(int count, std::chrono::microseconds pause) {
    twoPass("copying", [&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(count);
            return;
        }
        for (int i = 0; i < count; ++i) {
            const std::string name = "file " + std::to_string(i);
            LabelScope label{name};
            std::this_thread::sleep_for(pause);
            block.reportWork(1.0);
        }
    });
}

// Counts the dialog's Show events, and those after its Cancel.
class ShowCounter : public QObject {
  public:
    int shows = 0;
    int showsAfterCancel = 0;
    bool cancelled = false;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Show) {
            ++shows;
            if (cancelled) ++showsAfterCancel;
        }
        return false;
    }
};

struct Seen {
    float value;
    std::string label;
    UiState state;
    bool onGuiThread;
    int dialogValue;
};

// Modal or not: a window-modal dialog runs the event loop inside setValue(),
// which brings the next wake-up in while the last is being shown.
class QtProgressDialogs : public ::testing::TestWithParam<bool> {};

TEST_P(QtProgressDialogs, ShowValuesAndLabelsOnTheGuiThread) {
    Bridge progress;
    QProgressDialog dialog{"starting", "Cancel", 0, 1000};
    dialog.setMinimumDuration(0);
    if (GetParam()) dialog.setWindowModality(Qt::ApplicationModal);
    progress.attach(&dialog);
    std::vector<Seen> seen;
    progress.onChange(&dialog, [&](const UiSnapshot &shown) {
        seen.push_back({shown.value(), std::string(shown.label()), shown.state(),
                        QThread::currentThread() == QCoreApplication::instance()->thread(), dialog.value()});
    });
    QFuture<void> done = progress.run([] { steps(300, std::chrono::microseconds(300)); });
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished() && progress.shown().ended(); }));
    done.waitForFinished();

    ASSERT_GE(seen.size(), 2u); // wake-ups are merged, but the start and the end are seen apart
    float before = -1.0f;
    for (const Seen &s : seen) {
        EXPECT_TRUE(s.onGuiThread);
        EXPECT_GE(s.value, before);
        before = s.value;
        if (s.state == UiState::running) {
            EXPECT_LE(s.value, 0.9999f);
            // the fraction of the dialog's range, rounded down, below its maximum until the end
            EXPECT_EQ(s.dialogValue, std::min(999, static_cast<int>(std::floor(static_cast<double>(s.value) * 1000.0))))
                << s.value;
            EXPECT_TRUE(s.label == "copying" || s.label.rfind("copying / file ", 0) == 0) << s.label;
        }
    }
    EXPECT_EQ(seen.back().state, UiState::completed);
    EXPECT_EQ(seen.back().value, 1.0f);
    EXPECT_FALSE(dialog.isVisible()); // reset at its maximum, closed
    EXPECT_FALSE(dialog.wasCanceled());
}

INSTANTIATE_TEST_SUITE_P(Modality, QtProgressDialogs, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "modal" : "modeless"; });

// Labels are text from outside: the dialog shows them as plain text.
TEST(Bridge, ShowsLabelsAsPlainText) {
    Bridge progress;
    QProgressDialog dialog{"starting", "Cancel", 0, 100};
    progress.attach(&dialog);
    const std::string hostile = "<b>bold</b> <img src=\"x\"> &amp;";
    std::atomic<bool> release{false};
    QFuture<void> done = progress.run([&] {
        TrackerScope block{hostile};
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(processEventsUntil([&] { return progress.shown().state() == UiState::running; }));
    EXPECT_EQ(dialog.labelText().toStdString(), hostile);
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
    ASSERT_FALSE(labels.isEmpty());
    for (const QLabel *label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    release.store(true);
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished() && progress.shown().ended(); }));
}

// The dialog's own rule decides when it shows: never for work shorter than
// its minimumDuration, at once for minimumDuration 0.
struct Duration {
    const char *name;
    int minimumDuration; // ms
    bool expectShown;
};

class QtProgressMinimumDuration : public ::testing::TestWithParam<Duration> {};

TEST_P(QtProgressMinimumDuration, IsTheDialogsToKeep) {
    Bridge progress;
    QProgressDialog dialog{"copying", "Cancel", 0, 1000};
    dialog.setMinimumDuration(GetParam().minimumDuration);
    ShowCounter counter;
    dialog.installEventFilter(&counter);
    progress.attach(&dialog);
    QFuture<void> done = progress.run([] { steps(100, std::chrono::microseconds(1000)); });
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished() && progress.shown().ended(); }));
    EXPECT_EQ(progress.shown().state(), UiState::completed);
    EXPECT_EQ(counter.shows > 0, GetParam().expectShown) << counter.shows;
    EXPECT_FALSE(dialog.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Cases, QtProgressMinimumDuration,
                         ::testing::Values(Duration{"longerThanTheWork", 60000, false},
                                           Duration{"zero", 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Counts the queued calls delivered to the application object.
class QueuedCallCounter : public QObject {
  public:
    int calls = 0;
    bool eventFilter(QObject *receiver, QEvent *event) override {
        if (receiver == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++calls;
        return false;
    }
};

// A GUI thread busy for part of the work (or all of it) sees a later value
// (or the end) first: the dialog does not flash up, and the notifications
// meanwhile queued one wake-up, not one each.
class QtProgressBusyGuiThread : public ::testing::TestWithParam<bool> {};

TEST_P(QtProgressBusyGuiThread, DoesNotFlashTheDialogUp) {
    const bool busyToTheEnd = GetParam();
    Bridge progress;
    QProgressDialog dialog{"copying", "Cancel", 0, 1000};
    dialog.setMinimumDuration(60000);
    ShowCounter counter;
    dialog.installEventFilter(&counter);
    progress.attach(&dialog);
    QCoreApplication::processEvents(); // nothing left over from an earlier test
    QueuedCallCounter queued;
    QCoreApplication::instance()->installEventFilter(&queued);
    std::atomic<bool> halfway{false}, release{false};
    struct Release { // the worker goes on even when an assertion leaves early
        std::atomic<bool> &flag;
        ~Release() { flag.store(true); }
    } releasing{release};
    QFuture<void> done = progress.run([&] {
        twoPass([&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(100.0);
                return;
            }
            for (int i = 0; i < 100; ++i) {
                if (i == 50) {
                    halfway.store(true);
                    while (!busyToTheEnd && !release.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                block.reportWork(1.0);
            }
        });
    });
    // No event is processed until then.
    if (busyToTheEnd) {
        done.waitForFinished();
    } else {
        while (!halfway.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(processEventsUntil([&] { return progress.shown().value() >= 0.45f; }));
        EXPECT_GE(dialog.value(), 450); // driven, though hidden
        EXPECT_EQ(queued.calls, 1);     // for every notification up to here
        release.store(true);
    }
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished() && progress.shown().ended(); }));
    QCoreApplication::instance()->removeEventFilter(&queued);
    if (busyToTheEnd) {
        EXPECT_EQ(queued.calls, 1); // for all of them
    }
    EXPECT_EQ(progress.shown().state(), UiState::completed);
    EXPECT_EQ(counter.shows, 0);
    EXPECT_FALSE(dialog.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Until, QtProgressBusyGuiThread, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "theEnd" : "halfway"; });

// Cancel, however it is given: work that polls the stop request ends at
// once; work that only reports ends at its next notification. Either way
// the future ends cancelled, with nothing to throw, and the dialog, hidden
// by its Cancel, is not shown again.
enum class CancelBy {
    button,        // what a user clicks
    escape,        // the key, which Qt maps to canceled()
    closing,       // the window's close
    rejecting,     // QDialog::reject() from code: no canceled() signal
    cancelSlot,    // QProgressDialog::cancel() from code: no signal at all
    hiddenCancel,  // the same on a dialog its minimumDuration keeps hidden: no Hide either
    futureCancel,  // cancel() on the future run() returned
};

const char *nameOf(CancelBy by) {
    switch (by) {
    case CancelBy::button: return "Button";
    case CancelBy::escape: return "Escape";
    case CancelBy::closing: return "Closing";
    case CancelBy::rejecting: return "Reject";
    case CancelBy::cancelSlot: return "CancelSlot";
    case CancelBy::hiddenCancel: return "CancelSlotWhileHidden";
    case CancelBy::futureCancel: return "FutureCancel";
    }
    return "";
}

// Tracked work twice as long as its estimate: only a stop ends it early.
void endless(bool polls, std::atomic<long> &reports) {
    twoPass("endless", [&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(1e8);
            return;
        }
        for (long i = 0; i < 200000000L; ++i) {
            if (polls) throwIfStopRequested();
            block.reportWork(1.0);
            reports.fetch_add(1, std::memory_order_relaxed);
        }
    });
}

class QtProgressCancel : public ::testing::TestWithParam<std::tuple<bool, CancelBy>> {};

TEST_P(QtProgressCancel, StopsTheWorkAndEndsTheFutureCancelled) {
    const bool polls = std::get<0>(GetParam());
    const CancelBy by = std::get<1>(GetParam());
    Bridge progress;
    QProgressDialog dialog{"copying", "Cancel", 0, 1000};
    dialog.setMinimumDuration(by == CancelBy::hiddenCancel ? 60000 : 0);
    ShowCounter counter;
    dialog.installEventFilter(&counter);
    progress.attach(&dialog);
    std::atomic<long> reports{0};
    QFuture<void> done = progress.run([&] { endless(polls, reports); });
    ASSERT_TRUE(processEventsUntil([&] { return progress.shown().value() > 0.0f; }));
    ASSERT_EQ(dialog.isVisible(), by != CancelBy::hiddenCancel);
    counter.cancelled = true;
    switch (by) {
    case CancelBy::button: {
        QPushButton *cancel = dialog.findChild<QPushButton *>();
        ASSERT_NE(cancel, nullptr);
        cancel->click();
        break;
    }
    case CancelBy::escape: {
        QKeyEvent escape{QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier};
        QCoreApplication::sendEvent(&dialog, &escape);
        break;
    }
    case CancelBy::closing: dialog.close(); break;
    case CancelBy::rejecting: dialog.reject(); break;
    case CancelBy::cancelSlot:
    case CancelBy::hiddenCancel: dialog.cancel(); break;
    case CancelBy::futureCancel: done.cancel(); break;
    }
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished() && progress.shown().ended(); }));

    EXPECT_NO_THROW(done.waitForFinished()); // a stop is no failure to rethrow
    EXPECT_TRUE(done.isCanceled());
    EXPECT_TRUE(progress.stopRequested());
    EXPECT_LT(reports.load(), 100000000L);
    EXPECT_EQ(progress.shown().state(), UiState::cancelled);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(counter.showsAfterCancel, 0);
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000)); // no worker left behind
}

INSTANTIATE_TEST_SUITE_P(Work, QtProgressCancel,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(CancelBy::button, CancelBy::escape, CancelBy::closing,
                                                              CancelBy::rejecting, CancelBy::cancelSlot,
                                                              CancelBy::hiddenCancel, CancelBy::futureCancel)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) ? "polling" : "reportingOnly") + "By" +
                                    nameOf(std::get<1>(info.param));
                         });

// The work's own failure is no Cancel: the future keeps it for
// waitForFinished() to rethrow, an Error of another status included.
struct Failure {
    const char *name;
    std::function<void()> thrower;
    std::function<bool(std::exception_ptr)> isIt;
};

class QtProgressFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(QtProgressFailure, ComesOutOfTheFuture) {
    Bridge progress;
    QProgressDialog dialog{"copying", "Cancel", 0, 1000};
    progress.attach(&dialog);
    const Failure &failure = GetParam();
    QFuture<int> done = progress.run([&] {
        steps(10, std::chrono::microseconds(0));
        failure.thrower();
        return 1;
    });
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished(); }));
    std::exception_ptr caught;
    try {
        done.waitForFinished();
    } catch (const QUnhandledException &unhandled) {
        caught = unhandled.exception();
    }
    EXPECT_TRUE(failure.isIt(caught)); // Qt marks a future that holds an exception cancelled too
    EXPECT_FALSE(progress.stopRequested());
}

template <class E> bool holds(std::exception_ptr thrown, const std::function<bool(const E &)> &check) {
    if (!thrown) return false;
    try {
        std::rethrow_exception(thrown);
    } catch (const E &error) {
        return check(error);
    } catch (...) {
    }
    return false;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QtProgressFailure,
    ::testing::Values(Failure{"runtimeError", [] { throw std::runtime_error("disk full"); },
                              [](std::exception_ptr e) {
                                  return holds<std::runtime_error>(e, [](const std::runtime_error &error) {
                                      return std::string(error.what()) == "disk full";
                                  });
                              }},
                      Failure{"errorOfItsOwnStatus", [] { throw Error(-5); },
                              [](std::exception_ptr e) {
                                  return holds<Error>(e, [](const Error &error) { return error.status() == -5; });
                              }},
                      Failure{"theCancelStatusUnasked", [] { throw Error(kStatusCancelled); },
                              [](std::exception_ptr e) {
                                  return holds<Error>(e, [](const Error &error) {
                                      return error.status() == kStatusCancelled;
                                  });
                              }}),
    [](const auto &info) { return std::string(info.param.name); });

// The GUI side goes while the work runs, the Bridge staying: the dialog, or
// the context of a handler. The work is asked to stop and ends; the late
// wake-ups touch nothing that is gone.
enum class Destroyed { dialog, handlersContext };

class QtProgressGuiSideDestroyed : public ::testing::TestWithParam<Destroyed> {};

TEST_P(QtProgressGuiSideDestroyed, StopsTheWork) {
    Bridge progress;
    auto dialog = std::make_unique<QProgressDialog>("copying", "Cancel", 0, 1000);
    dialog->setMinimumDuration(0);
    auto window = std::make_unique<QObject>();
    int calls = 0;
    progress.attach(dialog.get());
    progress.onChange(window.get(), [&](const UiSnapshot &) { ++calls; });
    std::atomic<long> reports{0};
    QFuture<void> done = progress.run([&] { endless(false, reports); });
    ASSERT_TRUE(processEventsUntil([&] { return progress.shown().value() > 0.0f; }));
    if (GetParam() == Destroyed::dialog) {
        dialog.reset();
    } else {
        window.reset();
    }
    EXPECT_TRUE(progress.stopRequested());
    const int callsBefore = calls;
    ASSERT_TRUE(processEventsUntil([&] { return done.isFinished() && progress.shown().ended(); }));
    EXPECT_NO_THROW(done.waitForFinished());
    EXPECT_TRUE(done.isCanceled());
    EXPECT_EQ(progress.shown().state(), UiState::cancelled);
    EXPECT_LT(reports.load(), 100000000L);
    if (GetParam() == Destroyed::handlersContext) {
        EXPECT_EQ(calls, callsBefore);
    }
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
}

INSTANTIATE_TEST_SUITE_P(Cases, QtProgressGuiSideDestroyed,
                         ::testing::Values(Destroyed::dialog, Destroyed::handlersContext),
                         [](const auto &info) { return info.param == Destroyed::dialog ? "dialog" : "handlersContext"; });

// A dialog deleted by the handler that sees the end (as the example does)
// goes after its work: it does not stop the next run, which needs no reset().
TEST(Bridge, ADialogDeletedAtTheEndDoesNotStopTheNextRun) {
    Bridge progress;
    QPointer<QProgressDialog> dialog = new QProgressDialog("copying", "Cancel", 0, 100);
    progress.attach(dialog);
    progress.onChange(nullptr, [&](const UiSnapshot &shown) {
        if (shown.ended() && dialog != nullptr) dialog->deleteLater();
    });
    std::atomic<bool> release{false};
    QFuture<void> first = progress.run([&] {
        steps(3, std::chrono::microseconds(0));
        while (!release.load()) // the worker still inside run()'s task when the dialog goes
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(processEventsUntil([&] { return dialog.isNull(); }));
    release.store(true);
    EXPECT_FALSE(progress.stopRequested());
    first.waitForFinished();
    QFuture<void> second = progress.run([] { steps(3, std::chrono::microseconds(0)); });
    ASSERT_TRUE(processEventsUntil([&] { return second.isFinished() && progress.shown().ended(); }));
    EXPECT_EQ(progress.shown().state(), UiState::completed);
    EXPECT_FALSE(second.isCanceled());
}

// A dialog cancelled in an earlier run and reused without its reset() is
// not a new Cancel: the next run goes on.
TEST(Bridge, AnOldCancelDoesNotStopTheNextRun) {
    Bridge progress;
    QProgressDialog dialog{"copying", "Cancel", 0, 100};
    progress.attach(&dialog);
    std::atomic<long> reports{0};
    QFuture<void> first = progress.run([&] { endless(true, reports); });
    ASSERT_TRUE(processEventsUntil([&] { return progress.shown().value() > 0.0f; }));
    dialog.cancel();
    ASSERT_TRUE(processEventsUntil([&] { return first.isFinished() && progress.shown().ended(); }));
    ASSERT_TRUE(first.isCanceled());
    progress.reset();
    dialog.cancel(); // cancelled again between runs, and not reset
    QFuture<void> second = progress.run([] { steps(50, std::chrono::microseconds(200)); });
    ASSERT_TRUE(processEventsUntil([&] { return second.isFinished() && progress.shown().ended(); }));
    EXPECT_EQ(progress.shown().state(), UiState::completed);
}

// A handler that ends the GUI side when the work ends: nothing is touched
// after it returns.
TEST(Bridge, AHandlerMayDestroyIt) {
    auto progress = std::make_unique<Bridge>();
    QProgressDialog dialog{"copying", "Cancel", 0, 100};
    progress->attach(&dialog);
    int calls = 0;
    bool destroyed = false;
    progress->onChange(nullptr, [&](const UiSnapshot &shown) {
        ++calls;
        if (shown.ended()) {
            progress.reset();
            destroyed = true;
        }
    });
    progress->onChange(nullptr, [&](const UiSnapshot &) { ADD_FAILURE() << "called after the Bridge was destroyed"; });
    QFuture<void> done = progress->run([] { steps(3, std::chrono::microseconds(0)); });
    // The second handler would run with every snapshot before the end: drop
    // it by letting the work end before any wake-up is shown.
    done.waitForFinished();
    ASSERT_TRUE(processEventsUntil([&] { return destroyed; }));
    EXPECT_GE(calls, 1);
}

// listener() on a thread of one's own, not run(): nothing stops the work
// but a Cancel, and the dialog follows it as it does a run().
TEST(Bridge, ListenerOnAThreadOfOnesOwn) {
    Bridge progress;
    QProgressDialog dialog{"copying", "Cancel", 0, 100};
    progress.attach(&dialog);
    std::atomic<bool> finished{false};
    bool stoppedEarly = false;
    std::thread worker([&, listener = progress.listener()] {
        Callback<qt::Listener> callback{listener};
        CallbackScope listening{callback};
        try {
            steps(50, std::chrono::microseconds(100));
        } catch (const Error &) {
            stoppedEarly = true;
        }
        finished.store(true);
    });
    const bool ended = processEventsUntil([&] { return finished.load() && progress.shown().ended(); });
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(stoppedEarly);
    EXPECT_FALSE(progress.stopRequested());
    EXPECT_EQ(progress.shown().state(), UiState::completed);
}

TEST(Bridge, RefusesANullDialogOrHandler) {
    Bridge progress;
    EXPECT_THROW(progress.attach(nullptr), std::invalid_argument);
    EXPECT_THROW(progress.onChange(nullptr, std::function<void(const UiSnapshot &)>{}), std::invalid_argument);
    void (*none)(const UiSnapshot &) = nullptr;
    EXPECT_THROW(progress.onChange(nullptr, none), std::invalid_argument);
}

// A handler whose context is destroyed is no longer called.
TEST(Bridge, HandlersLiveAsLongAsTheirContext) {
    Bridge progress;
    auto context = std::make_unique<QObject>();
    int calls = 0;
    progress.onChange(context.get(), [&](const UiSnapshot &) { ++calls; });
    QFuture<void> first = progress.run([] { steps(2, std::chrono::microseconds(0)); });
    ASSERT_TRUE(processEventsUntil([&] { return first.isFinished() && progress.shown().ended(); }));
    const int callsWhileAlive = calls;
    const std::uint64_t firstGeneration = progress.shown().generation();
    EXPECT_GE(callsWhileAlive, 1);
    context.reset();
    QFuture<void> second = progress.run([] { steps(2, std::chrono::microseconds(0)); });
    ASSERT_TRUE(processEventsUntil([&] {
        return second.isFinished() && progress.shown().ended() && progress.shown().generation() > firstGeneration;
    }));
    EXPECT_EQ(calls, callsWhileAlive);
}

} // namespace
