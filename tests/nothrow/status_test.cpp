// SPDX-License-Identifier: MIT
// The status-returning scopes, built with -fno-exceptions: the client's
// sequence, cancels coming back as statuses, failed entries, refusals of
// this layer, and shares, exactly as the throwing forms behave.
#include <gtest/gtest.h>

#include <vector>

#include "ostd/progress/nothrow.hpp"
#include "progress_probe.hpp"
#include "sequence_check.hpp"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#    error "this test is built without exceptions"
#endif

namespace {

namespace progress = ostd::progress::nothrow;
using forms_test::wellFormed;

// Records the values; answers `reply` from the notification numbered `at`
// (1-based) on, or at the start (0.0) when `atStart`.
struct Client {
    std::vector<float> values;
    const ostd_progressTracker *tracker = nullptr;
    progress::Status reply = 0;
    float from = 2.0f; // the value from which it answers `reply` (ends excluded)
    bool atStart = false;

    progress::Status operator()(const ostd_progress &p) {
        values.push_back(p.value);
        tracker = probe::trackerOf(&p);
        if (atStart && p.value == 0.0f) return reply;
        return p.value >= from && p.value < 1.0f ? reply : 0;
    }
};

progress::Status counted(int count, double unit) {
    return progress::twoPass([&](progress::TrackerScope &block) -> progress::Status {
        if (block.estimateOnly()) return block.reportEstimate(count * unit);
        for (int i = 0; i < count; ++i)
            if (const progress::Status s = block.reportWork(unit); s < 0) return s;
        return 0;
    });
}

bool threadNeedsExtraEstimate() {
    std::int32_t needed = 0;
    return ostd_progressGetThreadNeedExtraEstimate(&needed) >= 0 && needed != 0;
}

TEST(NoExceptions, TwoPassIsHeardAsOneOperation) {
    Client client;
    progress::Callback<Client &> callback{client};
    progress::CallbackScope listening{callback};
    ASSERT_EQ(listening.status(), 0);
    std::vector<bool> passes;
    const progress::Status result = progress::twoPass("counting", [&](progress::TrackerScope &block) {
        passes.push_back(block.estimateOnly());
        if (block.estimateOnly()) return block.reportEstimate(1000.0);
        for (int i = 0; i < 1000; ++i)
            block.reportWork(1.0);
        return 5;
    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(passes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(wellFormed(client.values, 0.0111f));
    EXPECT_TRUE(threadNeedsExtraEstimate());
}

// Negative statuses: a cancel in a report, a cancelled start (the block is
// exited at once and the end sent), a cancelled end (exit() returns it).
TEST(NoExceptions, CancelsComeBackAsStatuses) {
    struct Case {
        const char *name;
        float from;
        bool atStart;
    };
    for (const Case c : {Case{"report", 0.5f, false}, Case{"start", 2.0f, true}}) {
        SCOPED_TRACE(c.name);
        Client client;
        client.reply = -7;
        client.from = c.from;
        client.atStart = c.atStart;
        progress::Callback<Client &> callback{client};
        progress::CallbackScope listening{callback};
        EXPECT_EQ(counted(100, 1.0), -7);
        ASSERT_FALSE(client.values.empty());
        EXPECT_EQ(client.values.back(), 1.0f);
        EXPECT_EQ(std::count(client.values.begin(), client.values.end(), 1.0f), 1);
        EXPECT_EQ(client.tracker->depth, 0);
        EXPECT_TRUE(threadNeedsExtraEstimate());
    }
    progress::Callback endCancels{[](float v) { return v == 1.0f ? -8 : 0; }};
    progress::CallbackScope listening{endCancels};
    progress::TrackerScope work;
    EXPECT_EQ(work.status(), 0);
    EXPECT_EQ(work.exit(), -8);
    EXPECT_FALSE(work.entered());
}

// This layer's own refusals, each with its status and nothing changed.
TEST(NoExceptions, RefusalsHaveStatusesOfTheirOwn) {
    Client client;
    progress::Callback<Client &> callback{client};
    progress::CallbackScope listening{callback};
    {
        progress::TrackerScope outer;
        progress::TrackerScope inner;
        EXPECT_EQ(outer.exit(), progress::kStatusOutOfOrder);
        EXPECT_TRUE(outer.entered());
        EXPECT_EQ(inner.exit(), 0);
        EXPECT_EQ(outer.exit(), 0);
        EXPECT_EQ(outer.exit(), 0); // once
    }
    EXPECT_EQ(client.values, (std::vector<float>{0.0f, 1.0f}));

    progress::Callback<void (*)(float)> null{nullptr};
    probe::onFreshThread([&] {
        progress::CallbackScope refused{null};
        EXPECT_EQ(refused.status(), progress::kStatusNullCallable);
        EXPECT_FALSE(threadNeedsExtraEstimate()); // nothing installed
    });
}

TEST(NoExceptionsDeathTest, MisuseInADestructorStopsWithAMessage) {
    EXPECT_DEATH(
        {
            auto *callback = new progress::Callback{[](float) {}};
            progress::CallbackScope listening{*callback};
            delete callback;
        },
        "destroyed while a CallbackScope still has it installed");
    EXPECT_DEATH(
        {
            auto *outer = new progress::TrackerScope;
            progress::TrackerScope inner;
            delete outer;
        },
        "still entered");
}

// Shares: the same fixed parts and exact total as the throwing form; a
// cancel inside comes back from the sub-operation's reports and sticks.
TEST(NoExceptions, SharesTakeTheirPartsAndCancelsStick) {
    Client client;
    progress::Callback<Client &> callback{client};
    progress::CallbackScope listening{callback};
    double afterFirst = -1.0;
    const progress::Status result = progress::twoPass([&](progress::TrackerScope &block) -> progress::Status {
        if (const auto s = progress::share(block, 30.0, [] { return counted(1000, 1.0); }); s < 0) return s;
        if (!block.estimateOnly()) afterFirst = client.tracker->workDone;
        return progress::share(block, 70.0, [] { return counted(1024, 1 << 20); });
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(afterFirst, 30.0);
    EXPECT_EQ(client.tracker->workDone, 100.0);
    EXPECT_TRUE(wellFormed(client.values, 0.0115f));

    client = Client{};
    client.reply = -7;
    client.from = 0.5f;
    int cancelledReports = 0;
    const progress::Status cancelled = progress::twoPass([&](progress::TrackerScope &block) -> progress::Status {
        return progress::share(block, 1.0, [&] {
            return progress::twoPass([&](progress::TrackerScope &inner) -> progress::Status {
                if (inner.estimateOnly()) return inner.reportEstimate(100.0);
                for (int i = 0; i < 100; ++i)
                    cancelledReports += inner.reportWork(1.0) == -7; // carries on regardless
                return 0;
            });
        });
    });
    EXPECT_EQ(cancelled, -7);
    EXPECT_GE(cancelledReports, 40); // every later notification of the sub-operation answered -7
    EXPECT_EQ(client.values.back(), 1.0f);
    EXPECT_TRUE(threadNeedsExtraEstimate());
}

} // namespace

namespace {

// A share that relays nothing is, at its exit, one report of its units, as
// in the throwing form: what the client hears and the totals, whether the
// share is left by its destructor or by exit(), below, at and past the
// threshold and at the cap.
struct ExitCase {
    double estimate, before, units;
};

struct ExitOutcome {
    std::vector<float> values;
    double workDone, workEstimate;
    bool operator==(const ExitOutcome &) const = default;
};

enum class Last { report, shareDestroyed, shareExited };

ExitOutcome reportLast(const ExitCase &c, Last last) {
    Client client;
    progress::Callback<Client &> callback{client};
    progress::CallbackScope listening{callback};
    ExitOutcome outcome{};
    {
        progress::TrackerScope work;
        EXPECT_EQ(work.status(), 0);
        if (c.estimate != 0.0) {
            EXPECT_GE(work.reportEstimate(c.estimate), 0);
        }
        if (c.before != 0.0) {
            EXPECT_GE(work.reportWork(c.before), 0);
        }
        if (last == Last::report) {
            EXPECT_GE(work.reportWork(c.units), 0);
        } else {
            progress::ShareScope share{work, c.units};
            EXPECT_TRUE(share.relayed());
            if (last == Last::shareExited) {
                EXPECT_GE(share.exit(), 0);
            }
        }
        outcome.workDone = client.tracker->workDone;
        outcome.workEstimate = client.tracker->workEstimate;
    }
    outcome.values = client.values;
    return outcome;
}

TEST(NoExceptions, ShareExitIsOneReportOfItsUnits) {
    const ExitCase cases[] = {{100.0, 0.0, 0.5},  {128.0, 0.0, 1.25}, {100.0, 0.0, 1.0},
                              {100.0, 40.0, 30.0}, {100.0, 99.5, 0.5}, {0.0, 0.0, 5.0}};
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.estimate << " " << c.before << " " << c.units);
        const ExitOutcome reported = reportLast(c, Last::report);
        EXPECT_TRUE(reportLast(c, Last::shareDestroyed) == reported);
        EXPECT_TRUE(reportLast(c, Last::shareExited) == reported);
    }
}

} // namespace
