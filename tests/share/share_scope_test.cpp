// SPDX-License-Identifier: MIT
// A sub-operation run as a fixed share of its enclosing block: the client's
// sequence across shares counted in unlike units, nesting, the exact total,
// and cancel, throw and odd shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/track.hpp"
#include "ostd/progress/rollup.hpp"
#include "ostd/progress/share.hpp"
#include "sequence_check.hpp"
#include "tracker_watch.hpp"

namespace {

namespace progress = ostd::progress;
using forms_test::wellFormed;

// A two-pass operation of `count` reports of `unit` each.
void countedOperation(int count, double unit) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(count * unit);
            return;
        }
        for (int i = 0; i < count; ++i)
            block.reportWork(unit);
    });
}

// What the client heard: each value with the enclosing tracker's totals.
struct Heard {
    std::vector<float> values;
    std::vector<std::string> labels;
    const ostd_progressTracker *tracker = nullptr;

    progress::Status operator()(const ostd_progress &p) {
        values.push_back(p.value);
        labels.emplace_back(progress::innermostLabel());
        tracker = probe::trackerOf(&p);
        return 0;
    }
};

struct ShareCase {
    double first, second;
};

class TwoShares : public ::testing::TestWithParam<ShareCase> {};

// Records (1000 of 1 unit) then bytes (2^30 in 1 MiB reports): each gets
// its share, the client hears steps of about the threshold throughout, and
// the block ends at exactly the sum of the shares.
TEST_P(TwoShares, EachSubOperationMovesItsShare) {
    const ShareCase c = GetParam();
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    double afterFirst = -1.0, estimate = -1.0;
    progress::twoPass([&](progress::TrackerScope &block) {
        progress::share(block, c.first, [] { countedOperation(1000, 1.0); });
        if (!block.estimateOnly()) afterFirst = heard.tracker->workDone;
        progress::share(block, c.second, [] { countedOperation(1024, 1024.0 * 1024.0); });
        if (!block.estimateOnly()) estimate = heard.tracker->workEstimate;
    });
    EXPECT_TRUE(wellFormed(heard.values, 0.0115f));
    EXPECT_EQ(estimate, c.first + c.second);
    EXPECT_EQ(afterFirst, c.first);
    EXPECT_EQ(heard.tracker->workDone, c.first + c.second);
    // The boundary between the shares is heard within a step of its place.
    const float boundary = static_cast<float>(c.first / (c.first + c.second));
    bool nearBoundary = false;
    for (float v : heard.values)
        nearBoundary = nearBoundary || std::fabs(v - boundary) <= 0.0115f;
    EXPECT_TRUE(nearBoundary) << forms_test::show(heard.values);
    // About one notification a hundredth: not the roll-up's four.
    EXPECT_GE(heard.values.size(), 80u);
}

INSTANTIATE_TEST_SUITE_P(Shares, TwoShares,
                         ::testing::Values(ShareCase{30, 70}, ShareCase{5, 95}, ShareCase{99, 1}, ShareCase{0.3, 0.7},
                                           ShareCase{1e9, 3e9}));

// A share inside a share inside ... 1000 deep, each the whole of its
// parent: the innermost operation's fine steps reach the client as steps of
// about the threshold.
void nestedShares(int depth) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (depth == 0) {
            if (block.estimateOnly()) return block.reportEstimate(1000.0), void();
            for (int i = 0; i < 1000; ++i)
                block.reportWork(1.0);
            return;
        }
        progress::share(block, 1.0, [&] { nestedShares(depth - 1); });
    });
}

TEST(ShareScope, NestsAThousandDeep) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    nestedShares(1000);
    EXPECT_TRUE(wellFormed(heard.values, 0.0115f));
    EXPECT_GE(heard.values.size(), 95u);
    EXPECT_EQ(heard.tracker->workDone, 1.0);
    EXPECT_EQ(heard.tracker->depth, 0);
}

// Every notification a share relays reaches the client on the thread's own
// tracker record, as the enclosing work has it there (its client's callback,
// its depth, its totals moving on), at one share deep and at three; and once
// the shares are left the record is the enclosing work's own again.
TEST(ShareScope, RelayedNotificationsReachTheClientOnTheThreadsOwnRecord) {
    struct Seen {
        const ostd_progressTracker *tracker;
        ostd_progressCallbackFn *function;
        std::int32_t depth;
        double workDone;
    };
    for (const int depth : {1, 3}) {
        SCOPED_TRACE(depth);
        std::vector<Seen> seen;
        progress::Callback client{[&](const ostd_progress &p) {
            const ostd_progressTracker *tracker = probe::trackerOf(&p);
            seen.push_back({tracker, tracker->callback.function, tracker->depth, tracker->workDone});
        }};
        progress::CallbackScope listening{client};
        // `level` shares deep, the innermost a sub-operation of 100 steps.
        std::function<void(int)> sub = [&](int level) {
            progress::twoPass([&](progress::TrackerScope &inner) {
                if (level > 1) return progress::share(inner, 1.0, [&] { sub(level - 1); }), void();
                if (inner.estimateOnly()) return inner.reportEstimate(100.0), void();
                for (int i = 0; i < 100; ++i)
                    inner.reportWork(1.0);
            });
        };
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(2.0);
                return;
            }
            progress::share(block, 1.0, [&] { sub(depth); }); // one unit of two, relayed step by step
            block.reportWork(1.0);
        });
        ASSERT_GE(seen.size(), 20u); // the relayed steps, not only the start and end
        const Seen &start = seen.front();
        EXPECT_EQ(start.function, client.native().function);
        double lastDone = start.workDone;
        for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
            EXPECT_EQ(seen[i].tracker, start.tracker) << "at " << i;
            EXPECT_EQ(seen[i].function, start.function) << "at " << i;
            EXPECT_EQ(seen[i].depth, start.depth) << "at " << i;
            EXPECT_GT(seen[i].workDone, lastDone) << "at " << i;
            lastDone = seen[i].workDone;
        }
        EXPECT_EQ(seen.back().tracker, start.tracker);
        EXPECT_EQ(seen.back().workDone, 2.0);
    }
}

// Exact at the end, wherever the block stood before the share: its total is
// what one report of the share's units leaves, whether the sub-operation
// relayed nothing or a tenth of it (then the sum of the last amount rounds
// to a neighbour of the target in about one case in thirty).
TEST(ShareScope, TotalIsWhatOneReportOfTheShareLeaves) {
    std::mt19937_64 random(20);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        const double before = 100.0 * unit(random) * unit(random) * unit(random), units = 100.0 * unit(random);
        const bool relays = i % 2 == 0;
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        double after = -1.0;
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) block.reportEstimate(before);
            else block.reportWork(before);
            progress::share(block, units, [&] {
                if (!relays) return;
                progress::twoPass([](progress::TrackerScope &inner) { // a tenth done, then it returns
                    if (inner.estimateOnly()) inner.reportEstimate(10.0);
                    else inner.reportWork(1.0);
                });
            });
            if (!block.estimateOnly()) after = heard.tracker->workDone;
        });
        if (after != before + units) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A share that relays nothing is, at its exit, one report of its units: the
// client hears what that report would send (the fraction once it has moved
// by the threshold from the last value sent, nothing before, the cap at the
// estimate and past it) and the totals are the same, whether the scope is
// left by its destructor or by exit(). Cases on both sides of the threshold
// (and just inside it), at the cap, with no estimate, with totals too large
// for a unit, and under other thresholds.
struct ExitCase {
    const char *name;
    double estimate, before, units;
    float threshold; // the client's threshold; negative: the library's own
};

struct ExitOutcome {
    std::vector<float> values;
    double workDone, workEstimate;
    bool operator==(const ExitOutcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const ExitOutcome &o) {
    return out << "[" << forms_test::show(o.values) << "] done " << o.workDone << " estimate " << o.workEstimate;
}

enum class Last { report, shareDestroyed, shareExited };

ExitOutcome reportLast(const ExitCase &c, Last last) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    ExitOutcome outcome;
    {
        progress::TrackerScope work;
        auto *tracker = const_cast<ostd_progressTracker *>(heard.tracker);
        if (c.threshold >= 0.0f) tracker->reportThreshold = c.threshold;
        if (c.estimate != 0.0) work.reportEstimate(c.estimate);
        if (c.before != 0.0) work.reportWork(c.before);
        if (last == Last::report) {
            work.reportWork(c.units);
        } else {
            progress::ShareScope share{work, c.units};
            EXPECT_TRUE(share.relayed());
            if (last == Last::shareExited) {
                EXPECT_GE(share.exit(), 0);
            }
        }
        outcome.workDone = tracker->workDone;
        outcome.workEstimate = tracker->workEstimate;
    }
    outcome.values = heard.values;
    return outcome;
}

class ShareExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ShareExit, IsOneReportOfItsUnits) {
    const ExitCase c = GetParam();
    const ExitOutcome reported = reportLast(c, Last::report);
    EXPECT_EQ(reportLast(c, Last::shareDestroyed), reported);
    EXPECT_EQ(reportLast(c, Last::shareExited), reported);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ShareExit,
    ::testing::Values(ExitCase{"belowThreshold", 100.0, 0.0, 0.5, -1.0f},
                      ExitCase{"justInsideThreshold", 128.0, 0.0, 1.25, -1.0f},
                      ExitCase{"atThreshold", 100.0, 0.0, 1.0, -1.0f},
                      ExitCase{"pastThreshold", 100.0, 0.0, 30.0, -1.0f},
                      ExitCase{"belowAfterASentValue", 100.0, 40.0, 0.5, -1.0f},
                      ExitCase{"atAfterASentValue", 64.0, 16.0, 0.640625, -1.0f},
                      ExitCase{"toTheCap", 100.0, 99.5, 0.5, -1.0f},
                      ExitCase{"pastTheEstimate", 10.0, 0.0, 20.0, -1.0f},
                      ExitCase{"noEstimate", 0.0, 0.0, 5.0, -1.0f},
                      ExitCase{"unitLostInTheTotal", 3e16, 1e16, 1.0, -1.0f},
                      ExitCase{"inexactSum", 1.0, 0.1, 0.2, -1.0f},
                      ExitCase{"smallPart", 3.0, 1.0, 1e-3, -1.0f},
                      ExitCase{"everyChangeSent", 100.0, 0.0, 1e-3, 0.0f},
                      ExitCase{"widerThresholdBelow", 100.0, 0.0, 4.0, 0.05f},
                      ExitCase{"widerThresholdJustInside", 100.0, 0.0, 4.9, 0.05f},
                      ExitCase{"widerThresholdAt", 128.0, 0.0, 6.4, 0.05f}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop asked for before a share is left: the share's units are not
// reported, exit() throws the stop, and the destructor drops it.
TEST(ShareScope, StopAskedBeforeTheExitReportsNothing) {
    for (const bool exits : {false, true}) {
        SCOPED_TRACE(exits ? "exit()" : "destructor");
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        progress::TrackerScope work;
        work.reportEstimate(100.0);
        {
            progress::ShareScope share{work, 0.5};
            client.requestStop(-9);
            if (exits) {
                try {
                    share.exit();
                    ADD_FAILURE() << "not stopped";
                } catch (const progress::Error &e) {
                    EXPECT_EQ(e.status(), -9);
                }
            }
        }
        EXPECT_EQ(heard.tracker->workDone, 0.0);
        EXPECT_EQ(heard.values, std::vector<float>{0.0f});
        client.stopSource().reset();
        EXPECT_EQ(work.exit(), 0);
    }
}

// A client of the sub-operation's own, installed inside the share (outside
// the sub-operation's tracked work) before and after its steps are relayed:
// it hears its own operation whole, from 0.0 to 1.0, and the share's client
// none of it; the steps around it are still relayed, and the enclosing block
// ends on its total.
TEST(ShareScope, ClientInstalledInsideTheShareHearsItsOwnOperation) {
    for (const bool relayFirst : {false, true}) {
        SCOPED_TRACE(relayFirst ? "after relayed steps" : "before any relayed step");
        Heard outer;
        progress::Callback<Heard &> client{outer};
        progress::CallbackScope listening{client};
        std::vector<float> inner;
        auto own = [&] {
            progress::Callback innerClient{[&](float v) { inner.push_back(v); }};
            progress::CallbackScope innerListening{innerClient};
            countedOperation(10, 1.0);
        };
        double afterShare = -1.0;
        progress::twoPass([&](progress::TrackerScope &block) {
            progress::share(block, 10.0, [&] {
                if (!relayFirst) own();
                countedOperation(100, 1.0);
                if (relayFirst) own();
            });
            if (!block.estimateOnly()) afterShare = outer.tracker->workDone;
            progress::share(block, 10.0, [] { countedOperation(1000, 1.0); });
        });
        EXPECT_TRUE(wellFormed(inner)) << forms_test::show(inner);
        EXPECT_EQ(inner.size(), 12u); // 0.0, each tenth up to 0.9 and the cap, 1.0
        EXPECT_EQ(afterShare, 10.0);
        // The relayed steps of half a percent, heard about each percent.
        EXPECT_TRUE(wellFormed(outer.values, 0.0155f));
        EXPECT_GE(outer.values.size(), 40u);
        EXPECT_EQ(outer.tracker->workDone, 20.0);
    }
}

// Shares that are not a positive finite number count as nothing: the
// sub-operation still runs, and the rest of the block keeps its fraction.
TEST(ShareScope, OddSharesCountAsNothing) {
    for (double odd : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(odd);
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        int ran = 0;
        progress::twoPass([&](progress::TrackerScope &block) {
            progress::share(block, odd, [&] {
                ++ran;
                countedOperation(10, 1.0);
            });
            progress::share(block, 10.0, [] { countedOperation(10, 1.0); });
        });
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(wellFormed(heard.values));
        EXPECT_EQ(heard.tracker->workDone, 10.0);
    }
}

// The sub-operation's labels are on the thread's path while its steps are
// relayed, inside the enclosing operation's.
TEST(ShareScope, ClientSeesTheSubOperationsLabels) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    progress::twoPass("outer", [&](progress::TrackerScope &block) {
        progress::share(block, 1.0, [] {
            progress::twoPass("inner", [](progress::TrackerScope &inner) {
                if (inner.estimateOnly()) return inner.reportEstimate(10.0), void();
                for (int i = 0; i < 10; ++i)
                    inner.reportWork(1.0);
            });
        });
    });
    ASSERT_GE(heard.labels.size(), 4u);
    EXPECT_EQ(heard.labels.front(), "outer");
    EXPECT_EQ(heard.labels[1], "inner");
}

// Without a client, or on a thread without a tracker, the sub-operation runs
// once, as it would with no share around it.
TEST(ShareScope, NobodyListeningRunsTheSubOperationOnce) {
    auto run = [] {
        std::vector<bool> passes;
        progress::twoPass([&](progress::TrackerScope &block) {
            progress::share(block, 1.0, [&] {
                progress::twoPass([&](progress::TrackerScope &inner) { passes.push_back(inner.estimateOnly()); });
            });
        });
        return passes;
    };
    EXPECT_EQ(run(), std::vector<bool>{false});
    std::vector<bool> onFresh;
    probe::onFreshThread([&] { onFresh = run(); });
    EXPECT_EQ(onFresh, std::vector<bool>{false});
}

// With tracking switched off, a share accounts nothing: the enclosing total
// stays to the bit as it was, also where it lies a few units in the last
// place from the share's own end (where a share that is accounted puts its
// rounded total on that end).
TEST(ShareScope, UnderModeNoneTheTotalDoesNotMove) {
    watch::Recorder recorder;
    progress::Callback<watch::Recorder &> callback{recorder};
    progress::CallbackScope listening{callback};
    const ostd_progressTracker *tracker = watch::findTracker(callback);
    ASSERT_NE(tracker, nullptr);
    progress::TrackerScope outer;
    outer.reportEstimate(10.0);
    const double nearOne = std::nextafter(1.0, 2.0);
    outer.reportWork(nearOne);
    const watch::Snapshot before = watch::snapshot(tracker);
    ASSERT_EQ(before.workDone, nearOne);
    {
        progress::ModeScope off{OSTD_PROGRESS_MODE_NONE};
        progress::TrackerScope inner{off};
        progress::ShareScope share{inner, 1.0};
        EXPECT_FALSE(share.relayed());
        EXPECT_EQ(share.exit(), 0);
        EXPECT_EQ(tracker->workDone, nearOne) << "a share under mode none moved the total";
    }
    EXPECT_EQ(tracker->workDone, nearOne);
}

// Cancels: the client's status or its callable's exception comes out of the
// sub-operation's own report; the enclosing tracker is whole afterwards.
struct CancelCase {
    const char *name;
    bool throws;       // the client's callable throws instead of returning -7
    bool swallows;     // the sub-operation catches what its report throws
};

class ShareCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ShareCancel, ComesBackAndLeavesTheTrackerWhole) {
    const CancelCase c = GetParam();
    std::vector<float> values;
    std::vector<bool> cancelledAtEnd;
    bool cancelling = true;
    progress::Callback client{[&](const progress::Notification &n) -> progress::Status {
        values.push_back(n.value());
        if (n.ended()) cancelledAtEnd.push_back(n.cancelled());
        if (cancelling && n.value() >= 0.5f && !n.ended()) {
            if (c.throws) throw std::runtime_error("stop");
            return -7;
        }
        return 0;
    }};
    progress::CallbackScope listening{client};
    int caughtInside = 0, reportsAfter = 0;
    auto sub = [&] {
        progress::twoPass([&](progress::TrackerScope &inner) {
            if (inner.estimateOnly()) return inner.reportEstimate(100.0), void();
            for (int i = 0; i < 100; ++i) {
                try {
                    inner.reportWork(1.0);
                    if (caughtInside) ++reportsAfter;
                } catch (...) {
                    ++caughtInside;
                    if (!c.swallows) throw;
                }
            }
        });
    };
    bool second = false;
    auto operation = [&] {
        progress::twoPass([&](progress::TrackerScope &block) {
            progress::share(block, 40.0, [] { countedOperation(10, 1.0); });
            progress::share(block, 60.0, sub);
            if (!block.estimateOnly()) second = true;
        });
    };
    if (c.throws) {
        EXPECT_THROW(operation(), std::runtime_error);
    } else {
        try {
            operation();
            ADD_FAILURE() << "not cancelled";
        } catch (const progress::Error &e) {
            EXPECT_EQ(e.status(), -7);
        }
    }
    EXPECT_FALSE(second);
    // Sticky: once cancelled, every later report that notifies throws again
    // (here every report notifies), and the end of the sub-operation too.
    if (c.swallows) {
        EXPECT_GE(caughtInside, 40);
    } else {
        EXPECT_EQ(caughtInside, 1);
    }
    EXPECT_EQ(reportsAfter, 0);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 1.0f);
    EXPECT_EQ(cancelledAtEnd, std::vector<bool>{true});
    EXPECT_EQ(std::count(values.begin(), values.end(), 1.0f), 1);
    EXPECT_TRUE(progress::threadNeedsExtraEstimate()); // depth 0, the client still installed
    // The client is heard again by the next operation.
    values.clear();
    cancelling = false;
    countedOperation(10, 1.0);
    EXPECT_TRUE(wellFormed(values));
}

INSTANTIATE_TEST_SUITE_P(Cancels, ShareCancel,
                         ::testing::Values(CancelCase{"status", false, false}, CancelCase{"exception", true, false},
                                           CancelCase{"statusSwallowed", false, true},
                                           CancelCase{"exceptionSwallowed", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A sub-operation that throws: the exception passes unchanged, the share
// keeps what was relayed, and the enclosing work can go on after catching.
TEST(ShareScope, ThrowingSubOperationLeavesWhatWasRelayed) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    double afterThrow = -1.0;
    progress::twoPass([&](progress::TrackerScope &block) {
        try {
            progress::share(block, 50.0, [] {
                progress::twoPass([](progress::TrackerScope &inner) {
                    if (inner.estimateOnly()) return inner.reportEstimate(100.0), void();
                    for (int i = 0; i < 30; ++i)
                        inner.reportWork(1.0);
                    throw std::out_of_range("disk gone");
                });
            });
            EXPECT_TRUE(block.estimateOnly()) << "no throw in the work pass";
        } catch (const std::out_of_range &) {
        }
        if (!block.estimateOnly()) afterThrow = heard.tracker->workDone;
        progress::share(block, 50.0, [] { countedOperation(10, 1.0); });
    });
    EXPECT_TRUE(wellFormed(heard.values));
    EXPECT_NEAR(afterThrow, 15.0, 0.5); // 30 % of the first share
    EXPECT_EQ(heard.tracker->depth, 0);
    EXPECT_NEAR(heard.tracker->workDone, afterThrow + 50.0, 1e-9);
}

// A scope form: estimateOnly() in the estimate pass, the rest reported at
// exit, and an exit out of order refused.
TEST(ShareScope, ScopeFormReportsTheRestAtItsEnd) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::vector<bool> skipped;
    progress::twoPass([&](progress::TrackerScope &block) {
        progress::ShareScope part{block, 8.0};
        skipped.push_back(part.estimateOnly());
        if (part.estimateOnly()) return;
        EXPECT_TRUE(part.relayed());
        {
            progress::TrackerScope inner;
            EXPECT_THROW(part.exit(), std::logic_error);
        }
        EXPECT_EQ(part.exit(), 0);
        EXPECT_EQ(heard.tracker->workDone, 8.0);
        EXPECT_EQ(part.exit(), 0); // once
    });
    EXPECT_EQ(skipped, (std::vector<bool>{true, false}));
    EXPECT_TRUE(wellFormed(heard.values));
}

// A sub-operation returning a negative status fails the share with it.
TEST(ShareScope, NegativeStatusOfTheOperationIsThrown) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    try {
        progress::twoPass([&](progress::TrackerScope &block) { progress::share(block, 1.0, [] { return -42; }); });
        ADD_FAILURE() << "no throw";
    } catch (const progress::Error &e) {
        EXPECT_EQ(e.status(), -42);
    }
    EXPECT_EQ(heard.values.back(), 1.0f);
    EXPECT_TRUE(progress::threadNeedsExtraEstimate());
}

} // namespace

namespace {

// A stop asked for while the sub-operation runs comes back at its next
// relayed notification, not at the enclosing block's next one (far off, as
// the share is a hundredth of it), and the sub-operation can poll it too.
TEST(ShareScope, StopRequestReachesTheSubOperation) {
    std::vector<float> values;
    progress::Callback client{[&](float v) { values.push_back(v); }};
    progress::CallbackScope listening{client};
    int reports = 0;
    bool polled = false;
    try {
        progress::twoPass([&](progress::TrackerScope &block) {
            progress::share(block, 10.0, [&] {
                progress::twoPass([&](progress::TrackerScope &inner) {
                    if (inner.estimateOnly()) return inner.reportEstimate(100.0), void();
                    for (int i = 0; i < 100; ++i) {
                        if (i == 30) client.requestStop(-9);
                        polled = polled || progress::stopRequested();
                        inner.reportWork(1.0);
                        ++reports;
                    }
                });
            });
            progress::share(block, 990.0, [] {}); // so that the enclosing block notifies rarely
        });
        ADD_FAILURE() << "not stopped";
    } catch (const progress::Error &e) {
        EXPECT_EQ(e.status(), -9);
    }
    EXPECT_TRUE(polled);
    EXPECT_GE(reports, 30); // the next notification of the sub-operation: a report or two later
    EXPECT_LE(reports, 32);
    EXPECT_EQ(values.back(), 1.0f);
}

} // namespace

namespace {

// A roll-up inside a share: parts on other threads report to the roll-up,
// its owner relays into the sub-operation's block, and the share carries
// that into the enclosing block.
TEST(ShareScope, RollUpInsideAShare) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    double afterShare = -1.0;
    progress::twoPass([&](progress::TrackerScope &block) {
        progress::share(block, 60.0, [&] {
            progress::twoPass([&](progress::TrackerScope &inner) {
                if (inner.estimateOnly()) return inner.reportEstimate(4.0), void();
                progress::RollUp rollUp{inner, 4.0};
                std::vector<std::thread> workers;
                for (int w = 0; w < 4; ++w)
                    workers.emplace_back([part = rollUp.part(1.0)]() mutable {
                        part.run([] { countedOperation(200, 1.0); });
                    });
                rollUp.wait();
                for (std::thread &t : workers)
                    t.join();
            });
        });
        if (!block.estimateOnly()) afterShare = heard.tracker->workDone;
        progress::share(block, 40.0, [] { countedOperation(10, 1.0); });
    });
    EXPECT_EQ(afterShare, 60.0);
    EXPECT_TRUE(wellFormed(heard.values));
}

// A share over a block that is no longer entered runs its sub-operation
// plainly and reports nothing.
TEST(ShareScope, OverAnExitedBlockRunsPlainly) {
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    progress::TrackerScope gone;
    gone.exit();
    heard.values.clear();
    int ran = 0;
    progress::share(gone, 10.0, [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(heard.values.empty());
}

} // namespace

namespace {

// Work of no known size inside a share notifies with the same value again
// (nothing to relay): a stop asked for still comes back there.
TEST(ShareScope, StopReachesWorkOfNoKnownSizeInside) {
    progress::Callback client{[](float) {}};
    progress::CallbackScope listening{client};
    int added = 0;
    try {
        progress::twoPass([&](progress::TrackerScope &block) {
            progress::share(block, 10.0, [&] {
                progress::TrackerScope lines{"lines"};
                progress::IndeterminateWork counted{lines, 10};
                for (int i = 0; i < 1000; ++i) {
                    if (i == 100) client.requestStop(-11);
                    counted.add(1.0);
                    ++added;
                }
            });
        });
        ADD_FAILURE() << "not stopped";
    } catch (const progress::Error &e) {
        EXPECT_EQ(e.status(), -11);
    }
    EXPECT_GE(added, 100);
    EXPECT_LT(added, 111); // the next count heard, every 10
}

} // namespace

namespace {

// The one entry that can fail: a share's estimate that notifies (a block in
// estimate mode inside the work pass) and is cancelled. It throws, lends
// nothing and does not run the sub-operation.
TEST(ShareScope, CancelledEstimateAtEntryThrowsAndLendsNothing) {
    progress::Callback client{[](float v) { return v > 0.0f && v < 0.5f ? -4 : 0; }};
    progress::CallbackScope listening{client};
    progress::TrackerScope work;
    work.reportEstimate(10.0);
    work.reportWork(10.0); // the cap, 0.9999
    progress::TrackerScope estimating{OSTD_PROGRESS_MODE_ESTIMATE};
    int ran = 0;
    try {
        progress::share(estimating, 100.0, [&] { ++ran; });
        ADD_FAILURE() << "no throw";
    } catch (const progress::Error &e) {
        EXPECT_EQ(e.status(), -4);
    }
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(progress::threadEstimatesOnly()); // the block's mode, as it was
}

} // namespace
