// SPDX-License-Identifier: MIT
// The object protocol of the records. Params, callback and progress: construct
// zeroes, plain copies drop userPointer, complete copies carry it, copying a
// record onto itself changes nothing, destruct releases nothing. The tracker:
// its initial state, the plain and complete copies of its nested records, and
// the level buffer it owns.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/progress_probe.hpp"
#include "orbsys.h"

namespace {

// Runs the records' construct, copy and destruct functions on destinations filled with a byte
// pattern, so that a field left unwritten shows. The three plain records share one typed suite:
// each Ops struct maps its C functions to common names, and RecordProtocol compares params and the
// remaining fields through them. The tracker has its own tests, built on garbageTracker and
// sourceTracker, because it owns a buffer that each copy must clone and each owner must release.
// This function is used for its address, as a non-null value to compare.
int32_t OSTD_CALL someCallback(ostd_progress *) { return 0; }

// Only the address counts: a non-null userPointer that a plain copy has to drop and a complete
// copy has to carry.
int g_pointee = 0;

// Adapter for the typed suite. params() reaches the nested part that the plain and complete copies
// treat differently, and sameRest() compares whatever lies outside it.
struct ParamsOps {
    using Record = ostd_progressParams;
    static constexpr auto construct = ostd_progressParams_construct;
    static constexpr auto constructCopy = ostd_progressParams_constructCopy;
    static constexpr auto assign = ostd_progressParams_assign;
    static constexpr auto assignFull = ostd_progressParams_assignFull;
    static constexpr auto destruct = ostd_progressParams_destruct;
    // All three fields differ from each other and from zero, so a skipped or swapped field is
    // noticed.
    static Record sample() { return {11, -22, &g_pointee}; }
    static ostd_progressParams &params(Record &r) { return r; }
    // The record consists of its params alone, so nothing is left to compare.
    static bool sameRest(const Record &, const Record &) { return true; }
};

struct CallbackOps {
    using Record = ostd_progressCallback;
    static constexpr auto construct = ostd_progressCallback_construct;
    static constexpr auto constructCopy = ostd_progressCallback_constructCopy;
    static constexpr auto assign = ostd_progressCallback_assign;
    static constexpr auto assignFull = ostd_progressCallback_assignFull;
    static constexpr auto destruct = ostd_progressCallback_destruct;
    static Record sample() { return {someCallback, {33, 44, &g_pointee}}; }
    static ostd_progressParams &params(Record &r) { return r.params; }
    static bool sameRest(const Record &a, const Record &b) { return a.function == b.function; }
};

struct ProgressOps {
    using Record = ostd_progress;
    static constexpr auto construct = ostd_progress_construct;
    static constexpr auto constructCopy = ostd_progress_constructCopy;
    static constexpr auto assign = ostd_progress_assign;
    static constexpr auto assignFull = ostd_progress_assignFull;
    static constexpr auto destruct = ostd_progress_destruct;
    static Record sample() { return {0.25f, {55, 66, &g_pointee}}; }
    static ostd_progressParams &params(Record &r) { return r.params; }
    // Compares bits rather than values, so 0.0 and -0.0 count as different.
    static bool sameRest(const Record &a, const Record &b) { return probe::bitsOf(a.value) == probe::bitsOf(b.value); }
};

template <class Ops> class RecordProtocol : public ::testing::Test {
  protected:
    using Record = typename Ops::Record;

    // Every byte is 0xA5, so a field that the tested function fails to write cannot pass for zero
    // or for the sample's value.
    static Record garbage() {
        Record record;
        std::memset(&record, 0xA5, sizeof record);
        return record;
    }

    // Takes the records by value because Ops::params needs a non-const reference.
    static bool same(Record a, Record b) {
        return Ops::sameRest(a, b) && probe::sameParams(Ops::params(a), Ops::params(b));
    }

    // Equal to src in every field but userPointer, which is null.
    static bool plainCopyOf(Record dst, Record src) {
        // Changes the local copy only; the caller's source keeps its pointer for later
        // comparisons.
        Ops::params(src).userPointer = nullptr;
        return same(dst, src);
    }
};

using RecordTypes = ::testing::Types<ParamsOps, CallbackOps, ProgressOps>;
// Each TYPED_TEST below runs once per Ops struct, which it sees as TypeParam.
TYPED_TEST_SUITE(RecordProtocol, RecordTypes);

TYPED_TEST(RecordProtocol, ConstructZeroesEveryField) {
    // The fixture is a dependent base here, so its members have to be reached through this->.
    auto record = this->garbage();
    EXPECT_EQ(TypeParam::construct(&record), 0);
    typename TypeParam::Record zero{};
    EXPECT_TRUE(this->same(record, zero));
}

TYPED_TEST(RecordProtocol, PlainCopiesDropUserPointerCompleteCopyKeepsIt) {
    const auto src = TypeParam::sample();

    auto assigned = this->garbage();
    EXPECT_EQ(TypeParam::assign(&assigned, &src), 0);
    EXPECT_TRUE(this->plainCopyOf(assigned, src));

    auto constructed = this->garbage();
    EXPECT_EQ(TypeParam::constructCopy(&constructed, &src), 0);
    EXPECT_TRUE(this->plainCopyOf(constructed, src));

    auto full = this->garbage();
    EXPECT_EQ(TypeParam::assignFull(&full, &src), 0);
    EXPECT_TRUE(this->same(full, src));
}

TYPED_TEST(RecordProtocol, AssigningToItselfKeepsUserPointer) {
    auto record = TypeParam::sample();
    // A plain assign nulls the destination's userPointer; without a check for the same record it
    // would wipe the source's own pointer here.
    EXPECT_EQ(TypeParam::assign(&record, &record), 0);
    EXPECT_TRUE(this->same(record, TypeParam::sample()));
    EXPECT_EQ(TypeParam::assignFull(&record, &record), 0);
    EXPECT_TRUE(this->same(record, TypeParam::sample()));
}

TYPED_TEST(RecordProtocol, DestructReturnsZeroAndChangesNothing) {
    auto record = TypeParam::sample();
    EXPECT_EQ(TypeParam::destruct(&record), 0);
    EXPECT_TRUE(this->same(record, TypeParam::sample()));
}

// ---- The tracker record ----------------------------------------------------

using probe::bitsOf;
using probe::sameParams;

// Separate targets for the two nested params, so a copy that mixed up the callback's pointer and
// the progress's would fail.
int g_callbackPointee = 0;
int g_progressPointee = 0;

// A destination fit for every copy: constructCopy may treat it as raw, while the assigns find no
// buffer to release.
ostd_progressTracker garbageTracker() {
    ostd_progressTracker tracker;
    std::memset(&tracker, 0xA5, sizeof tracker);
    tracker.levelBuffer = nullptr; // the copies release what the destination owns
    return tracker;
}

// A tracker with every field set, owning a buffer of `depth` filled elements.
ostd_progressTracker sourceTracker(int32_t depth) {
    ostd_progressTracker src;
    // Sets levelBuffer to null, which is what a depth of 0 then returns.
    ostd_progressTracker_construct(&src);
    src.mode = OSTD_PROGRESS_MODE_WORK;
    src.callback = {someCallback, {3, 4, &g_callbackPointee}};
    src.workDone = 12.5;
    src.workEstimate = 50.0;
    src.progress = {0.25f, {5, 6, &g_progressPointee}};
    src.reportThreshold = 0.05f;
    src.depth = depth;
    if (depth > 0) {
        // EXPECT, not ASSERT, since a fatal assertion cannot be used in a function that returns a
        // value.
        EXPECT_EQ(osys_memory_alloc_internal(static_cast<size_t>(depth) * 8, &src.levelBuffer), 0);
        // Gives each element its own value: a depth of 3 holds 0.5, 1.5 and 2.5, so the later
        // memcmp also notices reordered elements.
        for (int32_t i = 0; i < depth; ++i)
            static_cast<double *>(src.levelBuffer)[i] = i + 0.5;
    }
    // The buffer pointer travels with the returned record, so the caller becomes the owner and has
    // to destruct it.
    return src;
}

TEST(Tracker, ConstructGivesTheInitialState) {
    ostd_progressTracker tracker = garbageTracker();
    ASSERT_EQ(ostd_progressTracker_construct(&tracker), 0);
    EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_NONE);
    EXPECT_EQ(tracker.callback.function, nullptr);
    EXPECT_TRUE(sameParams(tracker.callback.params, {}));
    EXPECT_EQ(tracker.workDone, 0.0);
    EXPECT_EQ(tracker.workEstimate, 0.0);
    // With -1.0 as the last value, a first report of 0.0 differs by 1.0 and passes the threshold.
    EXPECT_EQ(tracker.progress.value, -1.0f);
    EXPECT_TRUE(sameParams(tracker.progress.params, {}));
    // These are the bits of 0.01f.
    EXPECT_EQ(bitsOf(tracker.reportThreshold), 0x3C23D70Au);
    EXPECT_EQ(tracker.depth, 0);
    EXPECT_EQ(tracker.levelBuffer, nullptr);
}

// `full` says whether the nested records' userPointers arrive in the copy or become null. The
// anonymous namespace keeps this type apart from any other of the same name.
struct CopyCase {
    const char *name;
    int32_t (*copy)(ostd_progressTracker *, const ostd_progressTracker *);
    bool full;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class TrackerCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(TrackerCopy, CopiesEveryFieldAndClonesTheLevelBuffer) {
    const CopyCase &c = GetParam();
    ostd_progressTracker src = sourceTracker(3);
    ostd_progressTracker dst = garbageTracker();
    ASSERT_EQ(c.copy(&dst, &src), 0);

    EXPECT_EQ(dst.mode, src.mode);
    EXPECT_EQ(dst.callback.function, src.callback.function);
    EXPECT_EQ(dst.callback.params.userValue1, 3);
    EXPECT_EQ(dst.callback.params.userValue2, 4);
    EXPECT_EQ(dst.callback.params.userPointer, c.full ? &g_callbackPointee : nullptr);
    EXPECT_EQ(dst.progress.value, 0.25f);
    EXPECT_EQ(dst.progress.params.userValue1, 5);
    EXPECT_EQ(dst.progress.params.userValue2, 6);
    EXPECT_EQ(dst.progress.params.userPointer, c.full ? &g_progressPointee : nullptr);
    EXPECT_EQ(dst.workDone, 12.5);
    EXPECT_EQ(dst.workEstimate, 50.0);
    EXPECT_EQ(dst.reportThreshold, 0.05f);
    EXPECT_EQ(dst.depth, 3);
    ASSERT_NE(dst.levelBuffer, nullptr);
    // A shared address would mean two owners of one block, and the two destructs below would
    // release it twice.
    EXPECT_NE(dst.levelBuffer, src.levelBuffer);
    EXPECT_EQ(std::memcmp(dst.levelBuffer, src.levelBuffer, 3 * 8), 0);

    EXPECT_EQ(ostd_progressTracker_destruct(&dst), 0);
    EXPECT_EQ(ostd_progressTracker_destruct(&src), 0);
}

// Copying a tracker without a buffer into one that owns a buffer must release
// the old one (LeakSanitizer sees it otherwise) and leave no buffer.
TEST_P(TrackerCopy, CopyingIntoAnOwnerReleasesItsOldBuffer) {
    const CopyCase &c = GetParam();
    ostd_progressTracker dst = sourceTracker(2);
    // Owns no buffer, so it needs no destruct at the end.
    const ostd_progressTracker src = sourceTracker(0);
    // constructCopy overwrites the record without looking at it, so the old buffer has to be
    // released first or its address is lost.
    if (c.copy == ostd_progressTracker_constructCopy) {
        ostd_progressTracker_destruct(&dst); // constructCopy takes a raw record
    }
    ASSERT_EQ(c.copy(&dst, &src), 0);
    EXPECT_EQ(dst.depth, 0);
    EXPECT_EQ(dst.levelBuffer, nullptr);
}

// No operation fills the buffer, so a tracker copied inside a block has a
// positive depth and no buffer; a block exited after a reset leaves a
// negative depth, which the system layer refuses.
TEST_P(TrackerCopy, DepthWithoutBuffer) {
    const CopyCase &c = GetParam();
    ostd_progressTracker src = sourceTracker(0);
    src.depth = 4;
    ostd_progressTracker dst = garbageTracker();
    ASSERT_EQ(c.copy(&dst, &src), 0);
    // The depth is taken over even though there is nothing to clone: depth 4 with a null buffer is
    // a valid result, so depth alone does not prove that a buffer exists.
    EXPECT_EQ(dst.depth, 4);
    EXPECT_EQ(dst.levelBuffer, nullptr);

    src.depth = -1;
    ostd_progressTracker refused = garbageTracker();
    // A recognisable value, to tell a depth left alone (9) from one copied (-1) or constructed
    // (0).
    refused.depth = 9;
    EXPECT_EQ(c.copy(&refused, &src), OSYS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(refused.levelBuffer, nullptr);
    // The fields before depth are copied; depth is the destination's own
    // (constructCopy's destination was constructed: 0).
    EXPECT_EQ(refused.workDone, 12.5);
    EXPECT_EQ(refused.depth, c.copy == ostd_progressTracker_constructCopy ? 0 : 9);
}

INSTANTIATE_TEST_SUITE_P(Copies, TrackerCopy,
                         ::testing::Values(CopyCase{"assign", ostd_progressTracker_assign, false},
                                           CopyCase{"assignFull", ostd_progressTracker_assignFull, true},
                                           CopyCase{"constructCopy", ostd_progressTracker_constructCopy, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Tracker, CopyOntoItselfChangesNothing) {
    // constructCopy is not in the list: it takes a raw destination, which a live source cannot be.
    for (auto copy : {ostd_progressTracker_assign, ostd_progressTracker_assignFull}) {
        ostd_progressTracker tracker = sourceTracker(2);
        void *buffer = tracker.levelBuffer;
        ASSERT_EQ(copy(&tracker, &tracker), 0);
        // The same address shows that the buffer was neither released nor replaced by a clone.
        EXPECT_EQ(tracker.levelBuffer, buffer);
        EXPECT_EQ(tracker.callback.params.userPointer, &g_callbackPointee);
        EXPECT_EQ(tracker.progress.params.userPointer, &g_progressPointee);
        EXPECT_EQ(tracker.depth, 2);
        ostd_progressTracker_destruct(&tracker);
    }
}

TEST(Tracker, DestructReleasesOnlyTheBuffer) {
    ostd_progressTracker tracker = sourceTracker(2);
    EXPECT_EQ(ostd_progressTracker_destruct(&tracker), 0);
    EXPECT_EQ(tracker.levelBuffer, nullptr);
    // Only the pointer is cleared; depth keeps its old 2 and no longer describes a buffer.
    EXPECT_EQ(tracker.depth, 2);
    EXPECT_EQ(tracker.mode, OSTD_PROGRESS_MODE_WORK);
    EXPECT_EQ(tracker.workDone, 12.5);
    EXPECT_EQ(tracker.callback.params.userPointer, &g_callbackPointee);
    EXPECT_EQ(ostd_progressTracker_destruct(&tracker), 0); // a second release finds nothing
}

} // namespace
