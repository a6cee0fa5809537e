// SPDX-License-Identifier: MIT
// twoPass: the estimate pass only for the outermost operation, nested
// operations composed into one fraction, and the work pass's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tracker_watch.hpp"

namespace {

using namespace ostd::progress;

struct Passes {
    std::vector<bool> outer; // estimateOnly of each run of the outer operation
    std::vector<bool> inner;
};

// Copies 64 units itself, then calls a nested operation of 64 more: steps
// of 1/128 are exact in float.
int copyWithNested(Passes &passes) {
    return twoPass([&](TrackerScope &block) {
        passes.outer.push_back(block.estimateOnly());
        for (int i = 0; i < 64; ++i)
            block.reportWork(1.0);
        twoPass([&](TrackerScope &nested) {
            passes.inner.push_back(nested.estimateOnly());
            for (int i = 0; i < 64; ++i)
                nested.reportWork(1.0);
        });
        return 7;
    });
}

TEST(TwoPassHelper, EstimatesOnceForTheOutermostAndComposesNested) {
    watch::Recorder recorder;
    Callback<watch::Recorder &> callback{recorder};
    CallbackScope listening{callback};
    Passes passes;
    EXPECT_EQ(copyWithNested(passes), 7);

    EXPECT_EQ(passes.outer, (std::vector<bool>{true, false}));
    EXPECT_EQ(passes.inner, (std::vector<bool>{true, false}));
    // Both operations' amounts make one estimate of 128, so the outer
    // operation's own half ends exactly at 0.5 and the values rise to the cap.
    EXPECT_EQ(recorder.tracker->workEstimate, 128.0);
    EXPECT_EQ(recorder.tracker->workDone, 128.0);
    ASSERT_GE(recorder.values.size(), 3u);
    EXPECT_EQ(recorder.values.front(), 0.0f);
    EXPECT_EQ(recorder.values.back(), 1.0f);
    EXPECT_NE(std::find(recorder.values.begin(), recorder.values.end(), 0.5f), recorder.values.end());
    EXPECT_TRUE(std::is_sorted(recorder.values.begin(), recorder.values.end()));
    EXPECT_EQ(recorder.values[recorder.values.size() - 2], 0.9999f);
}

TEST(TwoPassHelper, WithoutAListenerRunsOnce) {
    Passes passes;
    EXPECT_EQ(copyWithNested(passes), 7);
    EXPECT_EQ(passes.outer, (std::vector<bool>{false}));
    EXPECT_EQ(passes.inner, (std::vector<bool>{false}));
}

TEST(TwoPassHelper, CancelDuringTheWorkPassUnwindsBothPasses) {
    Callback cancelAtHalf{[](float value) { return value >= 0.5f && value < 1.0f ? -3 : 0; }};
    CallbackScope listening{cancelAtHalf};
    Passes passes;
    try {
        copyWithNested(passes);
        FAIL() << "not cancelled";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -3);
    }
    // Cancelled once the outer operation's own half was done, before the
    // nested one's work pass.
    EXPECT_EQ(passes.outer, (std::vector<bool>{true, false}));
    EXPECT_EQ(passes.inner, (std::vector<bool>{true}));
    EXPECT_TRUE(threadNeedsExtraEstimate()); // depth 0 again, still listening
}

} // namespace
