// The system layer answers slot reads from the slot it saw last on the thread.
// Reads must still follow every change: stores, clears, a second key read in
// between, and the thread's end.
#include <gtest/gtest.h>

#include <thread>

#include "orbsys.h"

namespace {

int g_destroyed = 0;

int32_t OSYS_CALL countDestroy(void *holder) {
    if (*static_cast<void **>(holder) != nullptr) ++g_destroyed;
    return 0;
}

void *read(uint32_t key) {
    void *value = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(osys_threadLocal_getValue(key, &value), 0);
    return value;
}

TEST(SlotCache, ReadsFollowStoresClearsAndOtherKeys) {
    uint32_t first = 0, second = 0;
    int32_t firstOnce = 0, secondOnce = 0;
    ASSERT_EQ(osys_threadLocal_alloc(&first, &firstOnce), 0);
    ASSERT_EQ(osys_threadLocal_alloc(&second, &secondOnce), 0);
    int a = 0, b = 0, c = 0;

    EXPECT_EQ(read(first), nullptr);
    ASSERT_EQ(osys_threadLocal_setValuePtr(first, &a, countDestroy), 0);
    EXPECT_EQ(read(first), &a);
    ASSERT_EQ(osys_threadLocal_setValuePtr(second, &b, countDestroy), 0);
    EXPECT_EQ(read(first), &a); // the other key was touched last
    EXPECT_EQ(read(second), &b);
    ASSERT_EQ(osys_threadLocal_setValuePtr(first, &c, countDestroy), 0);
    EXPECT_EQ(read(second), &b);
    EXPECT_EQ(read(first), &c);
    ASSERT_EQ(osys_threadLocal_setValuePtr(first, nullptr, countDestroy), 0);
    EXPECT_EQ(read(first), nullptr);
    ASSERT_EQ(osys_threadLocal_setValuePtr(second, nullptr, countDestroy), 0);
    EXPECT_EQ(read(second), nullptr);
}

// Another thread never sees this thread's value, and its own value is
// destroyed once at its end even though it was read just before.
TEST(SlotCache, ThreadsKeepTheirOwnValues) {
    static uint32_t key = 0;
    static int32_t once = 0;
    ASSERT_EQ(osys_threadLocal_alloc(&key, &once), 0);
    int mine = 0, theirs = 0;
    ASSERT_EQ(osys_threadLocal_setValuePtr(key, &mine, countDestroy), 0);
    EXPECT_EQ(read(key), &mine);

    g_destroyed = 0;
    void *seenThere = reinterpret_cast<void *>(0x1);
    void *afterStore = nullptr;
    std::thread([&] {
        seenThere = read(key);
        ASSERT_EQ(osys_threadLocal_setValuePtr(key, &theirs, countDestroy), 0);
        afterStore = read(key);
    }).join();
    EXPECT_EQ(seenThere, nullptr);
    EXPECT_EQ(afterStore, &theirs);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(read(key), &mine);
    ASSERT_EQ(osys_threadLocal_setValuePtr(key, nullptr, countDestroy), 0);
}

} // namespace
