// SPDX-License-Identifier: MIT
// The whole road of one tracked operation: callback block, estimate pass,
// work pass, rate-limited fractions and the end notification.
#include <gtest/gtest.h>

#include <vector>

#include "../support/progress_probe.hpp"

namespace {

using probe::t_recorder;

// Reports `steps` equal pieces of work; asks for the estimate pass when it
// is the outermost operation.
int32_t runOperation(int steps) {
    int32_t needEstimate = 0;
    EXPECT_EQ(ostd_progressGetThreadNeedExtraEstimate(&needEstimate), 0);
    if (needEstimate != 0) {
        ostd_progressTrackerEstimateBlock estimate;
        ostd_progressTrackerEstimateBlock_constructEnter(&estimate);
        ostd_progressTrackerBlock inner;
        int32_t estimateOnly = 0;
        ostd_progressTrackerBlock_constructEnter(&inner, 1.0, &estimateOnly);
        EXPECT_EQ(estimateOnly, 1);
        for (int i = 0; i < steps; ++i) ostd_progressTrackerBlock_reportWork(&inner, 1.0);
        ostd_progressTrackerBlock_destruct(&inner);
        ostd_progressTrackerEstimateBlock_destruct(&estimate);
    }
    ostd_progressTrackerBlock work;
    int32_t estimateOnly = 1;
    int32_t status = ostd_progressTrackerBlock_constructEnter(&work, 1.0, &estimateOnly);
    EXPECT_EQ(estimateOnly, 0);
    for (int i = 0; i < steps && status >= 0; ++i) status = ostd_progressTrackerBlock_reportWork(&work, 1.0);
    const int32_t ended = ostd_progressTrackerBlock_destruct(&work);
    return status < 0 ? status : ended;
}

TEST(TwoPass, SendsStartRateLimitedFractionsAndEnd) {
    std::vector<float> values;
    probe::onFreshThread([&] {
        probe::Client client;
        ASSERT_EQ(client.entered, 0);
        ASSERT_EQ(runOperation(128), 0);
        values = t_recorder.values();
    });

    // Steps of 1/128 are exact: every second one moves the fraction by at
    // least 0.01, and the last is capped at 0.9999 before the end sends 1.0.
    std::vector<float> expected{0.0f};
    for (int k = 2; k < 128; k += 2) expected.push_back(static_cast<float>(k) / 128.0f);
    expected.push_back(0.9999f);
    expected.push_back(1.0f);
    EXPECT_EQ(values, expected);
}

} // namespace
