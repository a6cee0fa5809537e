// SPDX-License-Identifier: MIT
// The statuses the layers reserve: one table, every status in it negative and
// distinct, each known by its name, and the names the forms have always
// used the very same constants. That each form returns its own is checked
// where the form is (status_test.cpp, rollup_thread_end_test.cpp, the
// ranks' failure case, the bar's stop cases).
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "ostd/progress/nothrow.hpp"
#include "ostd/progress/status.hpp"
#include "same_object.hpp"

namespace {

namespace progress = ostd::progress;

static_assert(progress::detail::reservedStatusesDistinct());
// The status form's names are the table's, one object each.
using same_object::sameObject;
static_assert(sameObject(progress::nothrow::kStatusOutOfOrder, progress::kStatusOutOfOrder));
static_assert(sameObject(progress::nothrow::kStatusNullCallable, progress::kStatusNullCallable));

TEST(ReservedStatuses, EachIsNegativeDistinctAndNamed) {
    std::set<progress::Status> seen;
    for (const progress::ReservedStatus &reserved : progress::kReservedStatuses) {
        EXPECT_LT(reserved.status, 0) << reserved.name;
        EXPECT_TRUE(seen.insert(reserved.status).second) << reserved.name << " taken twice";
        ASSERT_NE(progress::reservedStatusName(reserved.status), nullptr);
        EXPECT_STREQ(progress::reservedStatusName(reserved.status), reserved.name);
    }
    EXPECT_EQ(seen.size(), 7u);
}

// Values callers may have written down stay; the two that collided moved.
TEST(ReservedStatuses, KeepTheirValues) {
    constexpr progress::Status kLeast = std::numeric_limits<progress::Status>::min();
    const struct {
        progress::Status status;
        progress::Status value;
    } cases[] = {
        {progress::kStatusCallbackThrew, kLeast},
        {progress::kStatusPartsStopped, kLeast + 1},
        {progress::kStatusOutOfOrder, kLeast + 2},
        {progress::kStatusNullCallable, kLeast + 3},
        {progress::kStatusPartThreadEnded, kLeast + 4},
        {progress::kStatusRankFailed, kLeast + 5},
        {progress::kStatusCancelled, -125},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, c.value) << progress::reservedStatusName(c.status);
}

TEST(ReservedStatuses, AClientsOwnStatusHasNoName) {
    for (const progress::Status status : {-1, -7, -124, -126, 0, 1, std::numeric_limits<progress::Status>::min() + 6})
        EXPECT_EQ(progress::reservedStatusName(status), nullptr) << status;
}

} // namespace
