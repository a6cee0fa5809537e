// The object protocol of the params, callback and progress records: construct
// zeroes, plain copies drop userPointer, complete copies carry it, copying a
// record onto itself changes nothing, destruct releases nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/progress_probe.hpp"

namespace {

// Runs one set of typed tests against three record types. Each Ops struct maps a record's C
// functions, a sample value and two accessors to shared names, so the test bodies can reach them
// through TypeParam. The fixture builds targets filled with junk and compares records through
// those same accessors. A test calls one operation, checks for status 0, then compares the result
// with a zeroed record, a sample, or a sample without its userPointer.
int32_t OSTD_CALL someCallback(ostd_progress *) { return 0; }

// Only its address is used: it makes userPointer non-null in the samples, so a dropped pointer can
// be told from a kept one.
int g_pointee = 0;

struct ParamsOps {
    using Record = ostd_progressParams;
    static constexpr auto construct = ostd_progressParams_construct;
    static constexpr auto constructCopy = ostd_progressParams_constructCopy;
    static constexpr auto assign = ostd_progressParams_assign;
    static constexpr auto assignFull = ostd_progressParams_assignFull;
    static constexpr auto destruct = ostd_progressParams_destruct;
    static Record sample() { return {11, -22, &g_pointee}; }
    static ostd_progressParams &params(Record &r) { return r; }
    // The record is itself the params, so same() leaves the whole comparison to probe::sameParams.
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
    // Comparing bits rather than floats tells 0.0 from -0.0, which == would treat as equal.
    static bool sameRest(const Record &a, const Record &b) { return probe::bitsOf(a.value) == probe::bitsOf(b.value); }
};

template <class Ops> class RecordProtocol : public ::testing::Test {
  protected:
    using Record = typename Ops::Record;

    static Record garbage() {
        Record record;
        // No byte is zero, so a field that an operation leaves unwritten cannot pass for 0 or
        // null.
        std::memset(&record, 0xA5, sizeof record);
        return record;
    }

    // Takes copies because Ops::params needs a non-const record.
    static bool same(Record a, Record b) {
        return Ops::sameRest(a, b) && probe::sameParams(Ops::params(a), Ops::params(b));
    }

    // Equal to src in every field but userPointer, which is null.
    static bool plainCopyOf(Record dst, Record src) {
        // Clears only the by-value copy; the caller's src keeps its pointer. For ParamsOps, dst
        // must then equal {11, -22, nullptr}.
        Ops::params(src).userPointer = nullptr;
        return same(dst, src);
    }
};

using RecordTypes = ::testing::Types<ParamsOps, CallbackOps, ProgressOps>;
// A further record type needs an Ops struct with the same members and an entry in RecordTypes.
TYPED_TEST_SUITE(RecordProtocol, RecordTypes);

TYPED_TEST(RecordProtocol, ConstructZeroesEveryField) {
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

    // Fresh junk again, so a pointer or value left by an earlier copy cannot satisfy this check.
    auto full = this->garbage();
    EXPECT_EQ(TypeParam::assignFull(&full, &src), 0);
    EXPECT_TRUE(this->same(full, src));
}

TYPED_TEST(RecordProtocol, AssigningToItselfKeepsUserPointer) {
    auto record = TypeParam::sample();
    EXPECT_EQ(TypeParam::assign(&record, &record), 0);
    // Compared with a new sample, since record was both source and target; a plain copy that
    // nulled userPointer here would fail.
    EXPECT_TRUE(this->same(record, TypeParam::sample()));
    EXPECT_EQ(TypeParam::assignFull(&record, &record), 0);
    EXPECT_TRUE(this->same(record, TypeParam::sample()));
}

TYPED_TEST(RecordProtocol, DestructReturnsZeroAndChangesNothing) {
    auto record = TypeParam::sample();
    EXPECT_EQ(TypeParam::destruct(&record), 0);
    EXPECT_TRUE(this->same(record, TypeParam::sample()));
}

} // namespace
