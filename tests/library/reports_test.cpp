// SPDX-License-Identifier: MIT
// Reports turned into fractions: the threshold against the last value sent,
// the 0.9999 cap and the edges of the range around it (just below it,
// beyond it on the negative side, float overflow, NaN, totals that give no
// fraction), estimates during the work pass, and which total each report
// grows under the mode its block was entered in. Fractions are compared bit
// for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "../support/progress_probe.hpp"

namespace {

using probe::bitsOf;
using probe::Client;
using probe::onFreshThread;
using probe::t_recorder;

// Feeds estimate and work amounts into tracker blocks and checks the floats that reach a recording
// callback, along with the tracker's two totals. Each body runs on a fresh thread, mostly inside a
// client's callback block, and reads t_recorder there. A work pass records a start notification of
// 0.0, then the fractions that pass the threshold, then 1.0 when the outermost block is
// destructed; reportsSent strips the first of these. Nested blocks are destructed in reverse order
// of entry, since each one works on the mode it found.
constexpr float kCap = 0.9999f;
// The float's exact value, about 0.99989998, not the double 0.9999. The edge cases need it to land
// exactly on the cap or one double below it.
const double kCapWide = static_cast<double>(kCap);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Halfway between the largest finite float, 0x1.fffffep127, and 2^128. The tie rounds to even,
// which is the overflow.
constexpr double kOverflowBound = -0x1.ffffffp127; // rounds to -inf as a float

// Values sent after the start notification.
std::vector<float> reportsSent() {
    // The emptiness check is an EXPECT because the function returns a value, so the `if` is what
    // keeps front() off an empty vector.
    std::vector<float> values = t_recorder.values();
    EXPECT_FALSE(values.empty());
    if (!values.empty()) {
        EXPECT_EQ(values.front(), 0.0f);
        values.erase(values.begin());
    }
    return values;
}

// NaN never equals itself, so a total that is expected to be NaN needs its own test.
bool sameTotal(double actual, double expected) {
    return (std::isnan(actual) && std::isnan(expected)) || actual == expected;
}

struct Report {
    char kind; // 'E' estimate, 'W' work
    double amount;
};

struct AccountingCase {
    const char *name;
    std::vector<Report> reports;
    std::vector<float> sent; // after the start notification
};

void PrintTo(const AccountingCase &c, std::ostream *os) { *os << c.name; }

class Accounting : public ::testing::TestWithParam<AccountingCase> {};

// Plays the reports of one row in order and keeps its own sums beside the tracker's. A report that
// is not sent must still be added to its total.
TEST_P(Accounting, SendsTheExpectedFractionsAndKeepsEveryAmount) {
    const AccountingCase &c = GetParam();
    onFreshThread([&] {
        Client client;
        ostd_progressTracker &tracker = client.tracker();
        ostd_progressTrackerBlock work;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
        // Added up in the same order and type as the reports are made, so the totals can be
        // compared exactly, without a tolerance.
        double done = 0.0, estimate = 0.0;
        for (const Report &r : c.reports) {
            const int32_t status = r.kind == 'E' ? ostd_progressTrackerBlock_reportEstimate(&work, r.amount)
                                                 : ostd_progressTrackerBlock_reportWork(&work, r.amount);
            EXPECT_EQ(status, 0);
            (r.kind == 'E' ? estimate : done) += r.amount;
        }
        // Read before the block is destructed, because the end notification would add 1.0 to the
        // list.
        const std::vector<float> sent = reportsSent();
        // Must be an ASSERT: the loop below indexes both vectors by the size of one.
        ASSERT_EQ(sent.size(), c.sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(bitsOf(sent[i]), bitsOf(c.sent[i])) << "report " << i;
        EXPECT_TRUE(sameTotal(tracker.workDone, done));
        EXPECT_TRUE(sameTotal(tracker.workEstimate, estimate));
        ostd_progressTrackerBlock_destruct(&work);
        // Only the end sends 1.0, once.
        ASSERT_EQ(t_recorder.seen.size(), sent.size() + 2);
        EXPECT_EQ(bitsOf(t_recorder.seen.back().value), bitsOf(1.0f));
    });
}

// In `halves` the estimate gives 0/10, equal to the start value, so nothing is sent; then 5/10
// sends 0.5 and 10/10 is cut to the cap. In `dropBelowThresholdNotSent` 50/101 is about 0.495,
// only 0.005 from the 0.5 sent before. In `manySmallStepsAddUp` 0.004 and 0.008 are held back and
// 0.012 goes out, as the distance is taken from the last value sent. A NaN estimate or one not
// above zero yields the cap once work or estimates are reported, whereas NaN work yields no
// report.
INSTANTIATE_TEST_SUITE_P(
    Cases, Accounting,
    ::testing::Values(
        AccountingCase{"halves", {{'E', 10}, {'W', 5}, {'W', 5}}, {0.5f, kCap}},
        AccountingCase{"capWhenWorkMeetsEstimate", {{'E', 10}, {'W', 10}, {'W', 1}}, {kCap}},
        AccountingCase{"noEstimateSendsTheCapOnce", {{'W', 1}, {'W', 1}, {'W', 100}}, {kCap}},
        AccountingCase{"infiniteWorkIsCapped", {{'E', 1}, {'W', kInf}}, {kCap}},
        AccountingCase{"estimateDuringWorkLowersTheFraction", {{'E', 10}, {'W', 5}, {'E', 10}}, {0.5f, 0.25f}},
        AccountingCase{"dropBelowThresholdNotSent", {{'E', 100}, {'W', 50}, {'E', 1}}, {0.5f}},
        AccountingCase{"manySmallStepsAddUp", {{'E', 1000}, {'W', 4}, {'W', 4}, {'W', 4}}, {0.012f}},
        AccountingCase{"negativeWorkGivesANegativeFraction", {{'E', 10}, {'W', -5}}, {-0.5f}},
        AccountingCase{"estimateTotalZeroGivesTheCap", {{'E', 10}, {'E', -10}}, {kCap}},
        AccountingCase{"negativeEstimateTotalGivesTheCap", {{'E', 10}, {'W', 5}, {'E', -20}}, {0.5f, kCap}},
        AccountingCase{"hugeNegativeWorkGivesMinusInfinity", {{'E', 1}, {'W', -1e300}}, {-HUGE_VALF}},
        AccountingCase{"nanWorkSendsNothingAgain", {{'E', 10}, {'W', kNaN}, {'W', 5}, {'E', 10}}, {}},
        AccountingCase{"nanEstimateGivesTheCap", {{'E', kNaN}, {'W', 1}}, {kCap}},
        // The edges of the range, one estimate then one work report.
        AccountingCase{"half", {{'E', 1}, {'W', 0.5}}, {0.5f}},
        AccountingCase{"exactlyTheCap", {{'E', 1}, {'W', kCapWide}}, {kCap}},
        AccountingCase{"justBelowTheCapRoundsToIt", {{'E', 1}, {'W', std::nextafter(kCapWide, 0.0)}}, {kCap}},
        AccountingCase{"aboveTheCap", {{'E', 1}, {'W', 0.99995}}, {kCap}},
        AccountingCase{"workBeyondTheEstimate", {{'E', 1}, {'W', 5}}, {kCap}},
        AccountingCase{"negativeInsideTheCap", {{'E', 1}, {'W', -0.5}}, {-0.5f}},
        AccountingCase{"negativeBeyondTheCapIsNotCapped", {{'E', 1}, {'W', -0.99995}}, {static_cast<float>(-0.99995)}},
        AccountingCase{"mostNegativeFiniteFloat", {{'E', 1}, {'W', -0x1.fffffep127}}, {-0x1.fffffep127f}},
        AccountingCase{"negativeOverflowBound", {{'E', 1}, {'W', kOverflowBound}}, {-HUGE_VALF}},
        AccountingCase{"nanWorkSendsNothing", {{'E', 1}, {'W', kNaN}}, {}},
        AccountingCase{"zeroEstimate", {{'E', 0}, {'W', 0.5}}, {kCap}},
        AccountingCase{"negativeEstimate", {{'E', -2}, {'W', 0.5}}, {kCap}},
        AccountingCase{"nanEstimate", {{'E', kNaN}, {'W', 0.5}}, {kCap}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AccountingThreshold, ADifferenceOfExactlyTheThresholdIsSent) {
    onFreshThread([] {
        Client client;
        EXPECT_EQ(bitsOf(client.tracker().reportThreshold), 0x3C23D70Au);
        // Pins the rounding of the literal, on which the bitwise comparisons with the cap rest.
        EXPECT_EQ(bitsOf(kCap), 0x3F7FF972u);
        ostd_progressTrackerBlock work;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
        ASSERT_EQ(ostd_progressTrackerBlock_reportEstimate(&work, 1.0), 0);
        // Just short of the threshold above the last value sent (0.0): kept, not sent.
        const double below = std::nextafter(0.01f, 0.0f);
        ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&work, below), 0);
        // The stored value is the last one sent, not the latest fraction; otherwise small steps
        // would never add up to the threshold.
        EXPECT_EQ(client.tracker().progress.value, 0.0f);
        // Exactly the threshold (0.01f - 0.0f), compared with the value sent.
        ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&work, static_cast<double>(0.01f) - below), 0);
        EXPECT_EQ(reportsSent(), std::vector<float>{0.01f});
        ostd_progressTrackerBlock_destruct(&work);
    });
}

// A steadily growing fraction: between the start and the end at most 99
// reports, each at least the threshold above the previous and sent as soon
// as it gets there.
TEST(AccountingThreshold, SteadyWorkIsRateLimited) {
    // From steps far larger than the threshold (1/7, where each one is sent) to far smaller
    // (1/4097, about 0.00024, where most are held back).
    for (int steps : {7, 100, 1000, 4097}) {
        SCOPED_TRACE(steps);
        onFreshThread([steps] {
            Client client;
            ostd_progressTrackerBlock work;
            ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
            ostd_progressTrackerBlock_reportEstimate(&work, steps);
            for (int i = 0; i < steps; ++i)
                ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&work, 1.0), 0);
            ostd_progressTrackerBlock_destruct(&work);

            // Taken after the destruct, so it holds the start, the reports and the final 1.0. With
            // 7 steps that is 0.0, six fractions, the cap and 1.0: nine values.
            const std::vector<float> values = t_recorder.values();
            // Start, one report and end at the least; the index size() - 2 below relies on it.
            ASSERT_GE(values.size(), 3u);
            // The start, up to 99 reports and the end.
            EXPECT_LE(values.size(), 101u);
            EXPECT_EQ(values.back(), 1.0f);
            // The work ends at the cap; whatever was sent last is within the threshold of it.
            EXPECT_LT(kCap - values[values.size() - 2], 0.01f);
            const float step = 1.0f / static_cast<float>(steps);
            // Stops before the last element: the end's 1.0 is sent however close the previous
            // value is, only about 0.0001 above the cap.
            for (size_t i = 1; i + 1 < values.size(); ++i) {
                const float moved = values[i] - values[i - 1];
                EXPECT_GE(moved, 0.01f) << "report " << i;
                if (values[i] != kCap) {
                    // A report goes out on the first step that reaches the threshold, so it
                    // overshoots by less than one step. 1e-6f allows for float rounding: with 1000
                    // steps the bound is 0.01 + 0.001 + 0.000001.
                    EXPECT_LT(moved, 0.01f + step + 1e-6f) << "report " << i;
                }
            }
        });
    }
}

// Which total a report grows under the mode in force where its block is
// entered, set up by an outer mode block or estimate block.
struct ModeCase {
    const char *name;
    bool estimateBlock;     // the outer block is an estimate block, else a mode block of `mode`
    ostd_progressMode mode; // the reporting block's saved mode
    // The totals after a work report of 2.0 and an estimate report of 3.0.
    double expectedDone;
    double expectedEstimate;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class ReportModes : public ::testing::TestWithParam<ModeCase> {};

// Work 2.0 then estimate 3.0; outside work mode nothing is sent.
TEST_P(ReportModes, GrowTheTotalsOfThatMode) {
    const ModeCase &c = GetParam();
    onFreshThread([&] {
        Client client;
        // Both outer blocks are declared but just one is constructed. The other stays raw memory,
        // so the destruct further down has to follow the same condition.
        ostd_progressTrackerEstimateBlock estimate;
        ostd_progressTrackerModeBlock outer;
        if (c.estimateBlock) {
            ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&estimate), 0);
        } else {
            // Mode values without a named constant are accepted too; the rows with 3 and 5 depend
            // on that.
            ASSERT_EQ(ostd_progressTrackerModeBlock_constructEnter(&outer, c.mode), 0);
        }
        ostd_progressTrackerBlock block;
        ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
        ASSERT_NE(block.tracker, nullptr);
        // Confirms the setup: the block found the outer block's mode on entry, and that saved
        // value decides where its reports go.
        ASSERT_EQ(block.savedMode, c.mode);

        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&block, 2.0), 0);
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&block, 3.0), 0);
        EXPECT_EQ(block.tracker->workDone, c.expectedDone);
        EXPECT_EQ(block.tracker->workEstimate, c.expectedEstimate);

        // The inner block goes first, while the outer one that set its mode is still in force.
        ostd_progressTrackerBlock_destruct(&block);
        if (c.estimateBlock) {
            ostd_progressTrackerEstimateBlock_destruct(&estimate);
        } else {
            ostd_progressTrackerModeBlock_destruct(&outer);
        }
        if (c.mode != OSTD_PROGRESS_MODE_WORK) {
            EXPECT_TRUE(t_recorder.seen.empty());
        }
    });
}

// None drops both amounts. In estimate mode work counts as estimate as well, so 2.0 + 3.0 gives
// 5.0, whether a mode block or an estimate block set it. Work mode keeps them apart as 2.0 and
// 3.0. An unknown mode drops the work and still adds the estimate, which leaves 0.0 and 3.0.
INSTANTIATE_TEST_SUITE_P(Report, ReportModes,
                         ::testing::Values(ModeCase{"None", false, OSTD_PROGRESS_MODE_NONE, 0.0, 0.0},
                                           ModeCase{"Estimate", false, OSTD_PROGRESS_MODE_ESTIMATE, 0.0, 5.0},
                                           ModeCase{"EstimatePass", true, OSTD_PROGRESS_MODE_ESTIMATE, 0.0, 5.0},
                                           ModeCase{"Work", false, OSTD_PROGRESS_MODE_WORK, 2.0, 3.0},
                                           ModeCase{"Unknown", false, 3, 0.0, 3.0},
                                           ModeCase{"OtherUnknown", false, 5, 0.0, 3.0}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// Runs body inside a client's callback block on a fresh thread.
template <class Body>
void withClient(Body body, const ostd_progressCallback &callback = probe::recordingCallback(5, 6, nullptr)) {
    onFreshThread([&] {
        Client client(callback);
        // The reference is meant for the duration of the body only, while the client's block is in
        // force.
        body(client.tracker());
    });
}

TEST(AccountingModes, WithoutACallbackNothingIsAdded) {
    onFreshThread([] {
        ostd_progressCallbackBlock client;
        // A null callback still gives the thread a tracker, whose totals are read at the end, but
        // leaves it no function to call.
        ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&client, nullptr), 0);
        for (ostd_progressMode mode : {0, 1, 2, 5}) {
            ostd_progressTrackerBlock block;
            ASSERT_EQ(ostd_progressTrackerBlock_constructEnterMode(&block, 1.0, mode, nullptr), 0);
            // The outer block would report under the mode it found, not the one it set, so a
            // second block is needed to bring each `mode` into play.
            ostd_progressTrackerBlock nested; // reports under `mode`
            ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&nested, 1.0, nullptr), 0);
            EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&nested, 2.0), 0);
            EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&nested, 1.0), 0);
            ostd_progressTrackerBlock_destruct(&nested);
            ostd_progressTrackerBlock_destruct(&block);
        }
        // Still zero after four rounds, though with a callback some of these modes do add to the
        // totals.
        EXPECT_EQ(client.tracker->workEstimate, 0.0);
        EXPECT_EQ(client.tracker->workDone, 0.0);
        ostd_progressCallbackBlock_destruct(&client);
    });
}

// Reports go by the mode the block found (savedMode), not the one it set.
TEST(AccountingModes, EstimateModeBlockInsideTheWorkPassReportsAsWork) {
    withClient([](ostd_progressTracker &tracker) {
        ostd_progressTrackerBlock work;
        // Entered at the top under the client's work mode, so it sends the start notification that
        // reportsSent expects first.
        ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr);
        ostd_progressTrackerBlock_reportEstimate(&work, 10.0);
        ostd_progressTrackerBlock_reportWork(&work, 5.0);
        ostd_progressTrackerBlock inner;
        int32_t flag = 0;
        ostd_progressTrackerBlock_constructEnterMode(&inner, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, &flag);
        // The flag reflects the mode asked for, estimate, even though the block's reports go on
        // counting as work.
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&inner, 10.0), 0);
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&inner, 5.0), 0);
        EXPECT_EQ(tracker.workEstimate, 20.0);
        EXPECT_EQ(tracker.workDone, 10.0);
        // 5/10, then 5/20 after the inner estimate, then 10/20 after the inner work. There is no
        // second 0.0, so the nested block sent no start notification.
        EXPECT_EQ(reportsSent(), (std::vector<float>{0.5f, 0.25f, 0.5f}));
        ostd_progressTrackerBlock_destruct(&inner);
        ostd_progressTrackerBlock_destruct(&work);
    });
}

TEST(AccountingModes, WorkModeBlockInsideTheEstimatePassReportsAsEstimate) {
    withClient([](ostd_progressTracker &tracker) {
        ostd_progressTrackerEstimateBlock estimate;
        ostd_progressTrackerEstimateBlock_constructEnter(&estimate);
        ostd_progressTrackerBlock inner;
        ostd_progressTrackerBlock_constructEnterMode(&inner, 1.0, OSTD_PROGRESS_MODE_WORK, nullptr);
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&inner, 5.0), 0);
        // The saved mode is that of the estimate pass, so the 5.0 of work is booked as estimate
        // although the block itself asked for work mode.
        EXPECT_EQ(tracker.workEstimate, 5.0);
        EXPECT_EQ(tracker.workDone, 0.0);
        ostd_progressTrackerBlock_destruct(&inner);
        ostd_progressTrackerEstimateBlock_destruct(&estimate);
        // Checked after both destructs, so it covers the end notifications as well as the start
        // and the report.
        EXPECT_TRUE(t_recorder.seen.empty());
    });
}

TEST(AccountingModes, NoneModeBlockAtTheTopStillReportsAsWork) {
    withClient([](ostd_progressTracker &tracker) {
        ostd_progressTrackerBlock block;
        ostd_progressTrackerBlock_constructEnterMode(&block, 1.0, OSTD_PROGRESS_MODE_NONE, nullptr);
        EXPECT_TRUE(t_recorder.seen.empty()); // no start notification
        // The first report is compared against -1.0 and carries params never copied.
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&block, 4.0), 0);
        // Nothing done of 4.0 gives 0.0, a whole 1.0 away from the initial value, so it is sent.
        // After a start notification the same 0.0 would have been held back.
        ASSERT_EQ(t_recorder.values(), std::vector<float>{0.0f});
        EXPECT_TRUE(probe::sameParams(t_recorder.seen[0].params, {}));
        EXPECT_EQ(tracker.workEstimate, 4.0);
        ostd_progressTrackerBlock_destruct(&block);
        EXPECT_EQ(t_recorder.seen.size(), 1u); // no end notification
    });
}

TEST(AccountingModes, ABlockWithoutTrackerReportsNothing) {
    // No client is made here, so the thread has no tracker for the block to pick up; reports then
    // succeed without effect.
    onFreshThread([] {
        ostd_progressTrackerBlock block;
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&block, 1.0), 0);
        EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&block, 1.0), 0);
        ostd_progressTrackerBlock_destruct(&block);
    });
}

// Two operations under one callback block share the totals; a reset between
// them gives the second a fresh start.
TEST(AccountingTotals, SuccessiveOperationsShareTotalsUntilAReset) {
    withClient([](ostd_progressTracker &tracker) {
        // Each call is a complete top-level block with its own start and end notification. The
        // totals belong to the tracker and outlive the block.
        auto operation = [](double estimate, double work) {
            ostd_progressTrackerBlock block;
            ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
            ostd_progressTrackerBlock_reportEstimate(&block, estimate);
            ostd_progressTrackerBlock_reportWork(&block, work);
            ostd_progressTrackerBlock_destruct(&block);
        };
        operation(10.0, 10.0);
        operation(30.0, 10.0); // its start clears nothing: 10 of 40, then 20 of 40
        // The first operation gives 0.0, the cap for 10/10 and 1.0; the other four values come
        // from the second.
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, kCap, 1.0f, 0.0f, 0.25f, 0.5f, 1.0f}));
        EXPECT_EQ(tracker.workDone, 20.0);

        t_recorder.seen.clear();
        // Clears the totals but keeps the callback. Without it the third operation would continue
        // from 20 of 40 and its work would make 30 of 70 instead of 10 of 30.
        ASSERT_EQ(ostd_progressResetThread(), 0);
        operation(30.0, 10.0);
        // Index 0 is the start notification. The estimate alone gives 0/30, no change from 0.0, so
        // the work report comes next.
        EXPECT_EQ(bitsOf(t_recorder.seen[1].value), bitsOf(static_cast<float>(10.0 / 30.0)));
    });
}

TEST(AccountingTotals, ANotANumberTotalStopsReportsUntilAReset) {
    withClient([](ostd_progressTracker &) {
        ostd_progressTrackerBlock block;
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        ostd_progressTrackerBlock_reportEstimate(&block, 10.0);
        ostd_progressTrackerBlock_reportWork(&block, kNaN);
        // NaN + 9.0 is still NaN, so one bad amount spoils the total for the reports after it as
        // well.
        ostd_progressTrackerBlock_reportWork(&block, 9.0);
        // Just the start notification; the count is taken before the destruct can add the end.
        EXPECT_EQ(t_recorder.seen.size(), 1u);
        ostd_progressTrackerBlock_destruct(&block);
        ASSERT_EQ(ostd_progressResetThread(), 0);
        // Cleared after the block has ended, so that its end notification does not appear among
        // the values of the second run.
        t_recorder.seen.clear();
        // A destructed block can be constructed again in place.
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        ostd_progressTrackerBlock_reportEstimate(&block, 10.0);
        ostd_progressTrackerBlock_reportWork(&block, 5.0);
        EXPECT_EQ(t_recorder.values(), (std::vector<float>{0.0f, 0.5f}));
        ostd_progressTrackerBlock_destruct(&block);
    });
}

} // namespace
