// Which total each report grows under the mode its block was entered in:
// work and estimate reports take different paths through the accounting.
#include <gtest/gtest.h>

#include <ostream>

#include "ostd_progress.h"

namespace {

int32_t OSTD_CALL ignore(ostd_progress *) { return 0; }

struct ModeCase {
    const char *name;
    ostd_progressMode savedMode; // the tracker's mode when the reporting block is entered
    double expectedDone;
    double expectedEstimate;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class ReportModes : public ::testing::TestWithParam<ModeCase> {};

// Work 2.0 then estimate 3.0 through a block entered in the given mode.
TEST_P(ReportModes, GrowTheTotalsOfThatMode) {
    const ModeCase &c = GetParam();
    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = ignore;
    ostd_progressCallbackBlock client;
    ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&client, &callback), 0);
    ostd_progressTrackerModeBlock outer;
    ASSERT_EQ(ostd_progressTrackerModeBlock_constructEnter(&outer, c.savedMode), 0);
    ostd_progressTrackerBlock block;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ASSERT_NE(block.tracker, nullptr);
    ASSERT_EQ(block.savedMode, c.savedMode);

    EXPECT_EQ(ostd_progressTrackerBlock_reportWork(&block, 2.0), 0);
    EXPECT_EQ(ostd_progressTrackerBlock_reportEstimate(&block, 3.0), 0);
    EXPECT_EQ(block.tracker->workDone, c.expectedDone);
    EXPECT_EQ(block.tracker->workEstimate, c.expectedEstimate);

    ostd_progressTrackerBlock_destruct(&block);
    ostd_progressTrackerModeBlock_destruct(&outer);
    ostd_progressCallbackBlock_destruct(&client);
}

INSTANTIATE_TEST_SUITE_P(Report, ReportModes,
                         ::testing::Values(ModeCase{"None", OSTD_PROGRESS_MODE_NONE, 0.0, 0.0},
                                           ModeCase{"Estimate", OSTD_PROGRESS_MODE_ESTIMATE, 0.0, 5.0},
                                           ModeCase{"Work", OSTD_PROGRESS_MODE_WORK, 2.0, 3.0},
                                           ModeCase{"Unknown", 3, 0.0, 3.0}),
                         [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

} // namespace
