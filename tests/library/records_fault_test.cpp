// SPDX-License-Identifier: MIT
// The tracker record's copies when the clone of its level buffer fails: the
// status comes back unchanged and no buffer is lost. Every copy clones, but
// a copy onto itself.
#include <gtest/gtest.h>

#include <string>

#include "orbsys.h"
#include "orbsys_double.hpp"
#include "ostd_progress.h"

namespace {

using osys_double::Fn;

// Forces the clone of a level buffer to fail and checks what each tracker copy leaves behind, then
// runs the same copy again without the fault. The CopyCase rows choose the operation, and
// ownBuffer gives both records a block so that a lost one changes the live count. The double's
// fault plan and call counts are shared state, so each phase begins with osys_double::reset().
constexpr int32_t kInjected = -777;

// A tracker owning a level buffer of `depth` elements.
void ownBuffer(ostd_progressTracker &tracker, int32_t depth) {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(ostd_progressTracker_construct(&tracker), 0);
    tracker.depth = depth;
    // Eight bytes per level: a depth of 2 asks for 16 bytes.
    ASSERT_EQ(osys_memory_alloc_internal(static_cast<size_t>(depth) * 8, &tracker.levelBuffer), 0);
}

struct CopyCase {
    const char *name;
    int32_t (*copy)(ostd_progressTracker *, const ostd_progressTracker *);
    bool constructs;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class CloneFault : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CloneFault, ReturnsTheStatusAndLosesNoBuffer) {
    const CopyCase &c = GetParam();
    ostd_progressTracker src, dst;
    ownBuffer(src, 2);
    src.workDone = 9.0;
    ownBuffer(dst, 5);
    void *dstBuffer = dst.levelBuffer;
    if (c.constructs) {
        ASSERT_EQ(ostd_progressTracker_destruct(&dst), 0); // constructCopy takes a raw record
    }
    // Counts both buffers for the assigns, but only src's for constructCopy, whose destination was
    // just released.
    const int64_t live = osys_double::liveBlocks();

    osys_double::reset();
    osys_double::failNth(Fn::clone, 1, kInjected);
    EXPECT_EQ(c.copy(&dst, &src), kInjected);
    EXPECT_TRUE(osys_double::faultHit());
    EXPECT_EQ(osys_double::liveBlocks(), live);
    EXPECT_EQ(dst.workDone, 9.0); // copied before the clone
    if (c.constructs) {
        EXPECT_EQ(dst.levelBuffer, nullptr);
        EXPECT_EQ(dst.depth, 0);
    } else {
        EXPECT_EQ(dst.levelBuffer, dstBuffer); // still owned by dst
        EXPECT_EQ(dst.depth, 5);
    }

    osys_double::reset();
    // The retry runs on whatever the failure left in dst, so that state must be usable as a
    // destination.
    EXPECT_EQ(c.copy(&dst, &src), 0);
    EXPECT_EQ(dst.depth, 2);
    EXPECT_EQ(ostd_progressTracker_destruct(&dst), 0);
    EXPECT_EQ(ostd_progressTracker_destruct(&src), 0);
    // An assign starts from two blocks and constructCopy from one; after both destructs neither
    // record may hold any.
    EXPECT_EQ(osys_double::liveBlocks(), live - (c.constructs ? 1 : 2));
}

INSTANTIATE_TEST_SUITE_P(Copies, CloneFault,
                         ::testing::Values(CopyCase{"assign", ostd_progressTracker_assign, false},
                                           CopyCase{"assignFull", ostd_progressTracker_assignFull, false},
                                           CopyCase{"constructCopy", ostd_progressTracker_constructCopy, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TrackerCopy, EveryCopyClonesEvenWithoutDepthButNotOntoItself) {
    ostd_progressTracker a, b;
    ASSERT_EQ(ostd_progressTracker_construct(&a), 0);
    ASSERT_EQ(ostd_progressTracker_construct(&b), 0);
    osys_double::reset();
    EXPECT_EQ(ostd_progressTracker_assign(&a, &a), 0);
    EXPECT_EQ(ostd_progressTracker_assignFull(&a, &a), 0);
    EXPECT_EQ(osys_double::calls(Fn::clone), 0);
    EXPECT_EQ(ostd_progressTracker_assign(&b, &a), 0);
    EXPECT_EQ(ostd_progressTracker_assignFull(&b, &a), 0);
    // Writing over b as if it were raw loses nothing, because copying from a without a buffer left
    // it without one.
    EXPECT_EQ(ostd_progressTracker_constructCopy(&b, &a), 0);
    EXPECT_EQ(osys_double::calls(Fn::clone), 3);
}

} // namespace
