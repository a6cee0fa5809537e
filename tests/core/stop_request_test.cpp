// SPDX-License-Identifier: MIT
// The stop request: a client asks from any thread (or a signal handler),
// the work hears it at its next notification and by polling between them.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"

namespace {

using namespace ostd::progress;

// Reports `units` one at a time, calling `between(i)` before report i.
void countUnits(int units, const std::function<void(int)> &between = [](int) {}) {
    twoPass([&](TrackerScope &block) {
        // Under a listener this block runs twice. `between` is called in the work pass alone, so a
        // test sees each unit number at most once.
        if (block.estimateOnly()) {
            block.reportEstimate(units);
            return;
        }
        for (int i = 0; i < units; ++i) {
            // Comes before the report, so a stop asked for at unit i can be heard by report i
            // itself.
            between(i);
            block.reportWork(1.0);
        }
    });
}

struct Heard {
    std::vector<float> values;
    bool cancelledEnd = false;
    void operator()(const Notification &n) {
        // The end is recorded too, with value 1.0 even after a cancel, so back() is the end and
        // the element before it is the last progress made.
        values.push_back(n.value());
        if (n.ended()) cancelledEnd = n.cancelled();
    }
};

TEST(StopRequest, TheStatusAskedForComesBackFromTheNextNotification) {
    struct Case {
        Status asked;
        Status heard;
    };
    // Negative statuses come back as asked, even -2147483643, close to the lowest int. 0 and 42
    // are not negative and come back as kStatusCancelled.
    for (const Case c : {Case{-7, -7}, Case{kStatusCancelled, kStatusCancelled}, Case{0, kStatusCancelled},
                         Case{42, kStatusCancelled}, Case{-2147483647 - 1 + 5, -2147483647 - 1 + 5}}) {
        // New for each case, along with its callback: a request stands until its source is reset
        // and would stop the next case too.
        Heard heard;
        Callback callback{std::ref(heard)};
        CallbackScope listening{callback};
        // Unit 300 raises this to 0 and unit 301 to 1, so it counts the reports that passed after
        // the request without throwing.
        int reportsAfterAsking = -1;
        try {
            countUnits(1000, [&](int unit) {
                if (unit == 300) callback.requestStop(c.asked);
                if (unit >= 300) ++reportsAfterAsking;
            });
            // Records the failure without leaving the test, so the checks below still run.
            ADD_FAILURE() << "the work ran to its end";
        } catch (const Error &error) {
            EXPECT_EQ(error.status(), c.heard) << "asked " << c.asked;
        }
        // Asked at 30 %: heard at the next notification, within 1 % of the units.
        EXPECT_LE(reportsAfterAsking, 10) << "asked " << c.asked;
        EXPECT_TRUE(heard.cancelledEnd) << "asked " << c.asked;
        ASSERT_FALSE(heard.values.empty());
        EXPECT_EQ(heard.values.back(), 1.0f);
        // Asked at 300 of 1000 units, 0.30; one more step of about 0.01 stays below the limit.
        EXPECT_LT(heard.values[heard.values.size() - 2], 0.32f);
    }
}

TEST(StopRequest, PollingWorkUnwindsBetweenNotificationsAndTheFirstRequestStands) {
    bool endedCancelled = false;
    Callback callback{[&](const Notification &n) {
        if (n.ended()) endedCancelled = n.cancelled();
    }};
    CallbackScope listening{callback};
    EXPECT_EQ(stopStatus(), 0);
    int polled = 0;
    try {
        twoPass([&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return;
            }
            // Plain work that reports nothing until it ends.
            for (;; ++polled) {
                // Both requests are made in the same round, before the poll, so the poll has to
                // choose between -9 and -4.
                if (polled == 50) {
                    callback.requestStop(-9);
                    callback.requestStop(-4); // too late: the first stands
                }
                // The only way out of this loop. The exception skips the increment, so `polled`
                // stays at 50.
                throwIfStopRequested();
            }
        });
        ADD_FAILURE() << "the polling loop never stopped";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -9);
    }
    EXPECT_EQ(polled, 50);
    EXPECT_TRUE(endedCancelled) << "the end after a stop heard by polling is the client's cancel";
    // The request outlives the operation it stopped; it goes away by reset(), not by being heard.
    EXPECT_TRUE(stopRequested());
    callback.stopSource().reset();
    EXPECT_FALSE(stopRequested());
    Heard heard;
    Callback again{std::ref(heard)};
    // Nested in the first client's scope, so this innermost callback is the one that hears the
    // operation.
    CallbackScope next{again};
    countUnits(100); // a reset source lets the next operation run
    EXPECT_EQ(heard.values.back(), 1.0f);
    EXPECT_FALSE(heard.cancelledEnd);
}

TEST(StopRequest, AskedBeforeTheWorkStartsRefusesItsEntry) {
    Heard heard;
    Callback callback{std::ref(heard)};
    // Made before the callback is installed: the request is kept with the callback and counts as
    // soon as the scope listens.
    callback.requestStop(-3);
    CallbackScope listening{callback};
    int units = 0;
    try {
        countUnits(10, [&](int) { ++units; });
        ADD_FAILURE() << "the work ran";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -3);
    }
    // The refusal comes before the first unit of the work pass.
    EXPECT_EQ(units, 0);
}

TEST(StopRequest, TheInnermostClientOfTheThreadIsHeard) {
    Callback outer{[](float) {}};
    Callback inner{[](float) {}};
    EXPECT_EQ(stopStatus(), 0) << "no client: nobody asks";
    // Has no effect on the thread until a scope installs this callback.
    outer.requestStop(-1);
    {
        CallbackScope listening{outer};
        EXPECT_EQ(stopStatus(), -1);
        {
            CallbackScope nested{inner}; // no work running: it installs, and is the one the thread hears
            // The outer client's -1 still stands but is hidden: requests of nested clients are not
            // combined.
            EXPECT_EQ(stopStatus(), 0);
            inner.requestStop(-2);
            EXPECT_EQ(stopStatus(), -2);
        }
        // Leaving the nested scope uncovers the outer request again, and the inner -2 goes with
        // its client.
        EXPECT_EQ(stopStatus(), -1);
        {
            ostd_progressCallback plain;
            ostd_progressCallback_construct(&plain);
            // A lambda without captures converts to the plain function pointer that a C callback
            // holds.
            plain.function = [](ostd_progress *) -> Status { return 0; };
            CallbackScope cClient{&plain}; // a C client cannot ask
            // The C client hides the outer -1 as well, although it has no request of its own to
            // put in its place.
            EXPECT_EQ(stopStatus(), 0);
            ostd_progressCallback_destruct(&plain);
        }
    }
    EXPECT_EQ(stopStatus(), 0);
    std::thread([&] { EXPECT_EQ(stopStatus(), 0) << "another thread has clients of its own"; }).join();
}

// A callable that keeps its own request (as a bar or a UI client does).
struct OwnsStop {
    StopSource source;
    int calls = 0;
    // Returns a reference, so the callback and the callable share one request. The test compares
    // addresses, which a copied source would fail.
    StopSource &stopSource() { return source; }
    void operator()(float) { ++calls; }
};

TEST(StopRequest, ACallableWithAStopSourceLendsItToItsCallback) {
    OwnsStop byReference;
    Callback viaRef{std::ref(byReference)};
    EXPECT_EQ(&viaRef.stopSource(), &byReference.source);
    Callback<OwnsStop &> viaLvalue{byReference};
    EXPECT_EQ(&viaLvalue.stopSource(), &byReference.source);
    AnyCallback erased{std::ref(byReference)};
    EXPECT_EQ(&erased.stopSource(), &byReference.source);
    // Built inside the callback, so there is no outside object to compare with; the source is
    // reached through function().
    Callback<OwnsStop> byValue{std::in_place};
    EXPECT_EQ(&byValue.stopSource(), &byValue.function().source);

    CallbackScope listening{viaRef};
    try {
        countUnits(1000, [&](int unit) {
            // Asks through the callable's own source, without touching the callback, and the
            // operation still hears it.
            if (unit == 500) byReference.source.requestStop(-11);
        });
        ADD_FAILURE() << "the work ran to its end";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -11);
    }
}

// A handler receives just the signal number, so its target has to be global; it is atomic because
// a signal can arrive at any moment.
std::atomic<StopSource *> signalTarget{nullptr};
extern "C" void askToStop(int) {
    // With no target stored the handler does nothing.
    if (StopSource *source = signalTarget.load()) source->requestStop(-130);
}

TEST(StopRequest, ASignalHandlerMayAsk) {
    Callback callback{[](float) {}};
    // Stored before the handler is installed, so the handler finds its target from the first
    // signal on.
    signalTarget.store(&callback.stopSource());
    // std::signal and SIGTERM, which Windows has too (it has no SIGUSR1 and
    // no sigaction).
    auto *previous = std::signal(SIGTERM, askToStop);
    ASSERT_NE(previous, SIG_ERR);
    CallbackScope listening{callback};
    try {
        countUnits(1000, [](int unit) {
            // raise() returns after the handler has run on this thread, so the request stands
            // before unit 200 is reported.
            if (unit == 200) std::raise(SIGTERM);
        });
        ADD_FAILURE() << "the work ran to its end";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -130);
    }
    // The old handler returns first and the target is cleared next, both before the callback that
    // owns the source is destroyed.
    std::signal(SIGTERM, previous);
    signalTarget.store(nullptr);
}

} // namespace
