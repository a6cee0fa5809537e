// The system layer where the platform runs out or the caller does what the
// library never does: no thread keys left, repeated races for the first
// allocation, slot values replaced and cleared, writes to a dead key, sizes
// no heap can give, and cleanup entries the runner must skip.
#include <gtest/gtest.h>

#if defined(_WIN32)
#    define WIN32_LEAN_AND_MEAN
#    include <windows.h>
#else
#    include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "orbsys.h"

// The huge-allocation cases must see the platform's failure, not a
// sanitizer's report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

// The platform's own thread keys, to use them up, free them and find one dead.
#if defined(_WIN32)
using PlatformKey = DWORD;
bool createPlatformKey(PlatformKey *key) { return (*key = FlsAlloc(nullptr)) != FLS_OUT_OF_INDEXES; }
bool deletePlatformKey(std::uint32_t key) { return FlsFree(key) != FALSE; }
#else
using PlatformKey = pthread_key_t;
bool createPlatformKey(PlatformKey *key) { return pthread_key_create(key, nullptr) == 0; }
bool deletePlatformKey(std::uint32_t key) { return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0; }
#endif

TEST(ThreadKey, FailsWhenThePlatformHasNoKeysLeftAndCanBeTriedAgain) {
    std::vector<PlatformKey> taken;
    PlatformKey key;
    while (createPlatformKey(&key))
        taken.push_back(key);
    ASSERT_FALSE(taken.empty());

    std::uint32_t slotKey = 0;
    std::int32_t once = 0;
    EXPECT_EQ(osys_threadLocal_alloc(&slotKey, &once), OSYS_STATUS_THREAD_SLOT);
    deletePlatformKey(taken.back());
    taken.pop_back();
    EXPECT_EQ(osys_threadLocal_alloc(&slotKey, &once), 0);
    const std::uint32_t allocated = slotKey;
    EXPECT_EQ(osys_threadLocal_alloc(&slotKey, &once), 0);
    EXPECT_EQ(slotKey, allocated) << "a second call allocated again";

    deletePlatformKey(allocated);
    for (PlatformKey k : taken)
        deletePlatformKey(k);
}

// Many rounds of a fresh race, so that some thread finds the allocation in
// progress and waits for it.
TEST(ThreadKey, IsAllocatedOnceWhenThreadsRaceForIt) {
    constexpr int kRounds = 100;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::uint32_t key = 0;
        std::int32_t once = 0;
        std::atomic<int> waiting{kThreads};
        std::vector<std::int32_t> statuses(kThreads, -1);
        std::vector<std::uint32_t> seen(kThreads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                statuses[i] = osys_threadLocal_alloc(&key, &once);
                seen[i] = key;
            });
        }
        for (std::thread &t : threads)
            t.join();
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_EQ(statuses[i], 0);
            ASSERT_EQ(seen[i], key) << "round " << round << ": a thread saw another key";
        }
        deletePlatformKey(key); // only this test uses it
    }
}

std::atomic<int> g_destroyed{0};
std::atomic<void *> g_destroyedValue{nullptr};

int32_t OSYS_CALL countDestroy(void *holder) {
    g_destroyed += 1;
    g_destroyedValue = *static_cast<void **>(holder);
    return 0;
}

int32_t OSYS_CALL mustNotRun(void *) {
    ADD_FAILURE() << "the destroy of a replaced value ran";
    return 0;
}

struct SlotKey {
    std::uint32_t key = 0;
    std::int32_t once = 0;
    SlotKey() { EXPECT_EQ(osys_threadLocal_alloc(&key, &once), 0); }
    ~SlotKey() { deletePlatformKey(key); }
};

TEST(ThreadSlot, AReplacedValueIsDestroyedWithTheLastFunctionOnly) {
    SlotKey slot;
    int first = 0;
    int second = 0;
    g_destroyed = 0;
    std::thread([&] {
        ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &first, mustNotRun), 0);
        ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &second, countDestroy), 0);
        void *value = nullptr;
        ASSERT_EQ(osys_threadLocal_getValue(slot.key, &value), 0);
        EXPECT_EQ(value, &second);
    }).join();
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(g_destroyedValue.load(), &second);
}

std::atomic<int> g_failedAfterRelease{0};

int32_t OSYS_CALL failAfterRelease(void *holder) {
    g_failedAfterRelease += 1;
    *static_cast<void **>(holder) = nullptr;
    return -3;
}

TEST(ThreadSlot, ADestroyThatFailsAfterReleasingIsNotCalledAgain) {
    SlotKey slot;
    int value = 0;
    g_failedAfterRelease = 0;
    std::thread([&] { ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &value, failAfterRelease), 0); }).join();
    EXPECT_EQ(g_failedAfterRelease.load(), 1);
}

TEST(ThreadSlot, AClearedSlotHoldsNothingAndDestroysNothing) {
    SlotKey slot;
    int value = 0;
    std::thread([&] {
        EXPECT_EQ(osys_threadLocal_setValuePtr(slot.key, nullptr, mustNotRun), 0) << "clearing an empty slot";
        ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &value, mustNotRun), 0);
        ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, nullptr, mustNotRun), 0);
        void *found = &value;
        ASSERT_EQ(osys_threadLocal_getValue(slot.key, &found), 0);
        EXPECT_EQ(found, nullptr);
    }).join();
}

// Wine takes writes to a freed fiber-local index as it takes any other, so
// there the layer cannot tell a dead key.
#if !defined(_WIN32)
TEST(ThreadSlot, AWriteToAKeyThatNoLongerExistsFailsAndKeepsNothing) {
    PlatformKey dead;
    ASSERT_TRUE(createPlatformKey(&dead));
    ASSERT_TRUE(deletePlatformKey(dead));
    int value = 0;
    EXPECT_EQ(osys_threadLocal_setValuePtr(static_cast<std::uint32_t>(dead), &value, mustNotRun),
              OSYS_STATUS_THREAD_SLOT);
}
#endif

TEST(Memory, SizesNoHeapCanGiveFailAndLeaveTheOwnerAlone) {
    void *block = &block;
    EXPECT_EQ(osys_memory_alloc_internal(SIZE_MAX, &block), OSYS_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(block, &block);

    char source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    void *owner = nullptr;
    ASSERT_EQ(osys_memory_alloc_internal(0, &owner), 0) << "a size of 0 gives a valid block";
    ASSERT_NE(owner, nullptr);
    void *const held = owner;
    EXPECT_EQ(osys_memory_clone_internal(INT64_MAX, source, &owner), OSYS_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(owner, held) << "a failed clone must leave the old block owned";
    EXPECT_EQ(osys_memory_free_internal(&owner), 0);
    EXPECT_EQ(owner, nullptr);
}

// The runner skips what it cannot run: an entry of a kind it does not know,
// and one without a destroy function. (Its ordering, checkpoint and failure
// rules have their own table in the unit tests.)
std::vector<int> g_ran;

template <int Id> int32_t OSYS_CALL undo(void *) {
    g_ran.push_back(Id);
    return 0;
}

TEST(CleanupRunner, SkipsUnknownKindsAndEntriesWithoutDestroy) {
    osys_cleanupEntry entries[] = {{0, OSYS_CLEANUP_ON_FAILURE, nullptr, undo<0>},
                                   {1, 0x7F, nullptr, undo<1>},
                                   {2, OSYS_CLEANUP_ALWAYS, nullptr, nullptr},
                                   {3, OSYS_CLEANUP_ALWAYS, nullptr, undo<3>}};
    g_ran.clear();
    std::int32_t count = 4;
    std::int32_t status = -5;
    EXPECT_EQ(osys_cleanupExecute_(entries, &count, &status, -1), -5);
    EXPECT_EQ(g_ran, (std::vector<int>{3, 0}));
    EXPECT_EQ(count, 0);
}

} // namespace
