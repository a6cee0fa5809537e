// SPDX-License-Identifier: MIT
// Misuse of the C++ layer that it turns into a clear error instead of a
// wrong state or a dangling pointer, and the shapes it accepts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tracker_watch.hpp"

namespace {

using namespace ostd::progress;

// Inner scopes still entered when an outer one is exited early: the exit
// is refused and nothing changes, so the later operations still do their
// work.
TEST(ScopeOrder, AnExitOutOfOrderIsRefusedAndChangesNothing) {
    watch::Recorder recorder;
    Callback<watch::Recorder &> callback{recorder};
    CallbackScope listening{callback};
    const ostd_progressTracker *tracker = watch::findTracker(callback);
    const watch::Snapshot before = watch::snapshot(tracker);
    {
        ModeScope off{OSTD_PROGRESS_MODE_NONE};
        TrackerScope inner;
        EXPECT_THROW(off.exit(), std::logic_error);
        EXPECT_TRUE(off.entered());
        EXPECT_TRUE(inner.entered());
    }
    {
        EstimateScope estimating;
        std::optional<TrackerScope> inner{std::in_place};
        EXPECT_THROW(estimating.exit(), std::logic_error);
        inner.reset();
        EXPECT_EQ(estimating.exit(), 0); // in order now
    }
    EXPECT_EQ(watch::snapshot(tracker), before);

    std::vector<bool> passes;
    for (int i = 0; i < 3; ++i)
        twoPass([&](TrackerScope &block) { passes.push_back(block.estimateOnly()); });
    EXPECT_EQ(passes, (std::vector<bool>{true, false, true, false, true, false}));
}

void destroyModeScopeBeforeItsInner() {
    std::optional<ModeScope> off{std::in_place, OSTD_PROGRESS_MODE_NONE};
    TrackerScope inner;
    off.reset();
}

void destroyCallbackWhileInstalled() {
    auto callback = std::make_unique<AnyCallback>([](float) {});
    CallbackScope listening{*callback};
    callback.reset();
}

void installTheRecordOfATemporary() {
    CallbackScope listening{&Callback{[](float) {}}.native()};
}

TEST(ScopeOrderDeathTest, ADestructorOutOfOrderStopsWithAMessage) {
    EXPECT_DEATH(destroyModeScopeBeforeItsInner(), "scope destroyed while a scope entered inside it is still entered");
}

TEST(CallbackLifetimeDeathTest, DestroyedWhileInstalledStopsWithAMessage) {
    EXPECT_DEATH(destroyCallbackWhileInstalled(), "a Callback destroyed while a CallbackScope still has it installed");
    EXPECT_DEATH(installTheRecordOfATemporary(), "a Callback destroyed while a CallbackScope still has it installed");
}

// The record of a Callback counts as the Callback however it is given; a
// client's own C record is nobody's.
TEST(CallbackLifetime, EveryScopeHoldingTheAdapterIsCounted) {
    int calls = 0;
    {
        Callback counter{[&](float) { ++calls; }};
        const ostd_progressCallback copy = counter.native();
        {
            CallbackScope byRecordCopy{&copy};
            CallbackScope nested{counter};
            { TrackerScope work; }
        }
        // Both scopes are gone: the Callback may go.
    }
    EXPECT_EQ(calls, 2);
    ostd_progressCallback own;
    ostd_progressCallback_construct(&own);
    { CallbackScope listening{&own}; }
}

TEST(CallbackShapes, ANullFunctionIsRefusedAtConstruction) {
    Status (*none)(float) = nullptr;
    EXPECT_THROW(Callback{none}, std::invalid_argument);
    EXPECT_THROW(AnyCallback{none}, std::invalid_argument);
    EXPECT_THROW(AnyCallback{std::function<void(float)>{}}, std::invalid_argument);
    Status (*some)(float) = [](float) -> Status { return 0; };
    EXPECT_NO_THROW(Callback{some});
}

// Every shape Callback<F> takes, AnyCallback takes too, and calls alike.
TEST(CallbackShapes, AnyCallbackTakesTheShapesOfCallback) {
    std::vector<float> seen;
    AnyCallback byValueVoid{[&](float value) { seen.push_back(value); }};
    AnyCallback byDouble{[&](double value) -> Status {
        seen.push_back(static_cast<float>(value));
        return 0;
    }};
    AnyCallback byRecord{[&](const ostd_progress &progress) { seen.push_back(progress.value); }};
    AnyCallback byNotification{[&](const Notification &n) -> const Status & {
        static const Status kSuccess = 0; // a reference to a Status is a Status
        seen.push_back(n.value());
        return kSuccess;
    }};
    for (AnyCallback *callback : {&byValueVoid, &byDouble, &byRecord, &byNotification}) {
        seen.clear();
        CallbackScope listening{*callback};
        TrackerScope work;
        work.reportEstimate(2.0);
        work.reportWork(1.0);
        EXPECT_EQ(work.exit(), 0);
        EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    }
}

// A callable that can be neither copied nor moved, built in place.
struct Pinned {
    explicit Pinned(int *calls) : calls(calls) {}
    Pinned(const Pinned &) = delete;
    Pinned &operator=(const Pinned &) = delete;
    void operator()(float) const { ++*calls; }
    int *calls;
};

TEST(CallbackShapes, ACallableThatCannotMoveIsBuiltInPlace) {
    int calls = 0;
    Callback<Pinned> pinned{std::in_place, &calls};
    CallbackScope listening{pinned};
    { TrackerScope work; }
    EXPECT_EQ(calls, 2);
}

TEST(TwoPassResult, AnOperationMayReturnAnRvalueReference) {
    int kept = 4;
    int &&result = twoPass([&](TrackerScope &) -> int && { return std::move(kept); });
    EXPECT_EQ(&result, &kept);
    int &lvalue = twoPass([&](TrackerScope &) -> int & { return kept; });
    EXPECT_EQ(&lvalue, &kept);
}

} // namespace
