// The system layer's thread-end hook on this platform: a value left in a
// slot is handed to its destroy function when the thread ends, and a thread's
// tracker is released that way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orbsys.h"
#include "orbsys_double.hpp"
#include "ostd_progress.h"

namespace {

std::atomic<int> g_destroyCalls{0};
std::atomic<void *> g_destroyedValue{nullptr};

int32_t OSYS_CALL recordDestroy(void *heldValue) {
    g_destroyedValue.store(*static_cast<void **>(heldValue));
    g_destroyCalls.fetch_add(1);
    return 0;
}

int32_t OSYS_CALL failingDestroy(void *) {
    g_destroyCalls.fetch_add(1);
    return -1;
}

uint32_t slotKey() {
    static uint32_t key = 0;
    static int32_t once = 0;
    EXPECT_EQ(osys_threadLocal_alloc(&key, &once), 0);
    return key;
}

TEST(ThreadEnd, DestroyGetsTheAddressOfTheValue) {
    const uint32_t key = slotKey();
    int object = 0;
    g_destroyCalls = 0;
    std::thread([&] {
        ASSERT_EQ(osys_threadLocal_setValuePtr(key, &object, recordDestroy), 0);
        void *value = nullptr;
        ASSERT_EQ(osys_threadLocal_getValue(key, &value), 0);
        EXPECT_EQ(value, &object);
    }).join();
    EXPECT_EQ(g_destroyCalls.load(), 1);
    EXPECT_EQ(g_destroyedValue.load(), &object);
}

TEST(ThreadEnd, ClearedSlotDestroysNothing) {
    const uint32_t key = slotKey();
    int object = 0;
    g_destroyCalls = 0;
    std::thread([&] {
        ASSERT_EQ(osys_threadLocal_setValuePtr(key, &object, recordDestroy), 0);
        ASSERT_EQ(osys_threadLocal_setValuePtr(key, nullptr, recordDestroy), 0);
    }).join();
    EXPECT_EQ(g_destroyCalls.load(), 0);
}

// A destroy that fails is retried in further thread-end passes, as with
// POSIX thread keys, and a few passes later the thread ends all the same.
TEST(ThreadEnd, FailingDestroyIsRetriedAFewTimes) {
    const uint32_t key = slotKey();
    int object = 0;
    g_destroyCalls = 0;
    std::thread([&] { ASSERT_EQ(osys_threadLocal_setValuePtr(key, &object, failingDestroy), 0); }).join();
    EXPECT_GE(g_destroyCalls.load(), 2);
    EXPECT_LE(g_destroyCalls.load(), 4);
}

int32_t OSTD_CALL ignore(ostd_progress *) { return 0; }

// Every thread's tracker (and its level buffer) goes when the thread ends.
TEST(ThreadEnd, TrackersAreReleasedWhenTheirThreadsEnd) {
    const int64_t before = osys_double::liveBlocks();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            ostd_progressCallback callback;
            ostd_progressCallback_construct(&callback);
            callback.function = ignore;
            ostd_progressCallbackBlock block;
            ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&block, &callback), 0);
            ostd_progressTrackerBlock outer, inner;
            int32_t estimateOnly = 0;
            ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&outer, 1.0, &estimateOnly), 0);
            ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&inner, 1.0, &estimateOnly), 0);
            EXPECT_GT(osys_double::liveBlocks(), 0);
            ostd_progressTrackerBlock_destruct(&inner);
            ostd_progressTrackerBlock_destruct(&outer);
            ostd_progressCallbackBlock_destruct(&block);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(osys_double::liveBlocks(), before);
}

} // namespace
