// SPDX-License-Identifier: MIT
// The system layer, as the library relies on it and where the platform runs
// out or the caller does what the library never does. Memory: release nulls
// its owner, clone replaces what the destination held, sizes no heap can give
// fail. The cleanup runner undoes last first by kind and skips what it cannot
// run. Thread-local keys are allocated once under races and fail when the
// platform has none left; slot values are per thread, follow every store and
// clear through the layer's cache of the last slot read, and reach their
// destroy function at thread end.
#include <gtest/gtest.h>

#if defined(_WIN32)
#    define WIN32_LEAN_AND_MEAN
#    include <windows.h>
#else
#    include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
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
        ASSERT_EQ(osys_threadLocal_alloc(&key, &once), 0);
        ASSERT_EQ(key, seen[0]) << "round " << round << ": a later call allocated again";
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

void *read(std::uint32_t key) {
    void *value = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(osys_threadLocal_getValue(key, &value), 0);
    return value;
}

// Another thread starts without this thread's value; the value it stores is
// handed to its destroy function (the address of a variable holding it) once
// at its end, even though it was read just before; this thread's value stays.
TEST(ThreadSlot, ValuesArePerThreadAndReachTheirDestroyAtThreadEnd) {
    SlotKey slot;
    int mine = 0, theirs = 0;
    ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &mine, countDestroy), 0);
    EXPECT_EQ(read(slot.key), &mine);

    g_destroyed = 0;
    void *seenThere = reinterpret_cast<void *>(0x1);
    void *afterStore = nullptr;
    std::thread([&] {
        seenThere = read(slot.key);
        ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &theirs, countDestroy), 0);
        afterStore = read(slot.key);
    }).join();
    EXPECT_EQ(seenThere, nullptr);
    EXPECT_EQ(afterStore, &theirs);
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(g_destroyedValue.load(), &theirs);

    EXPECT_EQ(read(slot.key), &mine);
    // A null value clears the slot: this thread's end destroys nothing.
    ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, nullptr, countDestroy), 0);
    EXPECT_EQ(read(slot.key), nullptr);
}

// The layer answers slot reads from the slot it saw last on the thread;
// reads still follow every store and clear, with a second key in between.
TEST(ThreadSlot, ReadsFollowStoresClearsAndOtherKeys) {
    SlotKey first, second;
    int a = 0, b = 0, c = 0;

    EXPECT_EQ(read(first.key), nullptr);
    ASSERT_EQ(osys_threadLocal_setValuePtr(first.key, &a, countDestroy), 0);
    EXPECT_EQ(read(first.key), &a);
    ASSERT_EQ(osys_threadLocal_setValuePtr(second.key, &b, countDestroy), 0);
    EXPECT_EQ(read(first.key), &a); // the other key was touched last
    EXPECT_EQ(read(second.key), &b);
    ASSERT_EQ(osys_threadLocal_setValuePtr(first.key, &c, countDestroy), 0);
    EXPECT_EQ(read(second.key), &b);
    EXPECT_EQ(read(first.key), &c);
    ASSERT_EQ(osys_threadLocal_setValuePtr(first.key, nullptr, countDestroy), 0);
    EXPECT_EQ(read(first.key), nullptr);
    ASSERT_EQ(osys_threadLocal_setValuePtr(second.key, nullptr, countDestroy), 0);
    EXPECT_EQ(read(second.key), nullptr);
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

#if defined(_WIN32)
std::atomic<int> g_failedCalls{0};

int32_t OSYS_CALL failingDestroy(void *) {
    g_failedCalls += 1;
    return -1;
}

// Fiber-local storage calls back once per thread; the layer repeats the pass
// as POSIX thread keys do, so a destroy that fails is retried a few times and
// the thread ends all the same.
TEST(ThreadSlot, AFailingDestroyIsRetriedAFewTimes) {
    SlotKey slot;
    int object = 0;
    g_failedCalls = 0;
    std::thread([&] { ASSERT_EQ(osys_threadLocal_setValuePtr(slot.key, &object, failingDestroy), 0); }).join();
    EXPECT_GE(g_failedCalls.load(), 2);
    EXPECT_LE(g_failedCalls.load(), 4);
}
#endif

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

TEST(Memory, ReleaseNullsTheOwnerAndAcceptsNull) {
    void *block = nullptr;
    ASSERT_EQ(osys_memory_alloc_internal(24, &block), 0);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x11, 24); // the whole size is usable (ASan checks)
    EXPECT_EQ(osys_memory_free_internal(&block), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_GE(osys_memory_free_internal(&block), 0);
}

struct CloneCase {
    const char *name;
    int64_t size;
    bool withSource;
    int32_t status;
    bool copies; // the destination ends up holding a new copy
};

void PrintTo(const CloneCase &c, std::ostream *os) { *os << c.name; }

class MemoryClone : public ::testing::TestWithParam<CloneCase> {};

// The destination always starts owning a block: a clone that replaces it must
// release it (LeakSanitizer sees a leak otherwise), one that fails keeps it.
TEST_P(MemoryClone, ReplacesOrKeepsTheDestination) {
    const CloneCase &c = GetParam();
    const char source[16] = "fifteen bytes..";
    void *destination = nullptr;
    ASSERT_EQ(osys_memory_alloc_internal(8, &destination), 0);
    void *old = destination;

    EXPECT_EQ(osys_memory_clone_internal(c.size, c.withSource ? source : nullptr, &destination), c.status);
    if (c.status < 0) {
        EXPECT_EQ(destination, old);
    } else if (c.copies) {
        ASSERT_NE(destination, nullptr);
        EXPECT_NE(destination, static_cast<const void *>(source));
        EXPECT_EQ(std::memcmp(destination, source, static_cast<size_t>(c.size)), 0);
    } else {
        EXPECT_EQ(destination, nullptr);
    }
    osys_memory_free_internal(&destination);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryClone,
    ::testing::Values(CloneCase{"copy", 16, true, 0, true}, CloneCase{"zeroSize", 0, true, 0, false},
                      CloneCase{"nullSource", 16, false, 0, false},
                      CloneCase{"negativeSize", -8, true, OSYS_STATUS_INVALID_ARGUMENT, false},
                      CloneCase{"negativeSizeNullSource", -8, false, OSYS_STATUS_INVALID_ARGUMENT, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A destroy that logs its object and answers a chosen status.
struct Undo {
    std::vector<int> *log;
    int id;
    int32_t status;
};

int32_t OSYS_CALL runUndo(void *object) {
    auto *undo = static_cast<Undo *>(object);
    undo->log->push_back(undo->id);
    return undo->status;
}

struct RunnerCase {
    const char *name;
    std::vector<int32_t> kinds;    // of entries 0, 1, ...
    std::vector<int32_t> statuses; // what each entry's destroy returns
    int32_t status;                // the caller's status going in
    int32_t stop;
    std::vector<int> ran; // entry ids in the order run
    int32_t statusAfter;
    int32_t countAfter;
};

void PrintTo(const RunnerCase &c, std::ostream *os) { *os << c.name; }

class CleanupOrder : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(CleanupOrder, RunsTheEntriesThatApplyLastMadeFirst) {
    const RunnerCase &c = GetParam();
    std::vector<int> log;
    std::vector<Undo> undos;
    for (size_t i = 0; i < c.kinds.size(); ++i)
        undos.push_back({&log, static_cast<int>(i), c.statuses[i]});
    std::vector<osys_cleanupEntry> entries;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
        entries.push_back({static_cast<int32_t>(i), c.kinds[i], &undos[i], runUndo});
    }
    int32_t count = static_cast<int32_t>(entries.size());
    int32_t status = c.status;
    const int32_t returned = osys_cleanupExecute_(entries.data(), &count, &status, c.stop);
    EXPECT_EQ(log, c.ran);
    EXPECT_EQ(status, c.statusAfter);
    EXPECT_EQ(returned, status);
    EXPECT_EQ(count, c.countAfter);
}

constexpr int32_t kAlways = OSYS_CLEANUP_ALWAYS;
constexpr int32_t kOnFailure = OSYS_CLEANUP_ON_FAILURE;

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupOrder,
    ::testing::Values(
        RunnerCase{"emptyList", {}, {}, 0, -1, {}, 0, 0},
        RunnerCase{"successRunsOnlyAlways", {kOnFailure, kAlways, kOnFailure}, {0, 0, 0}, 0, -1, {1}, 0, 0},
        RunnerCase{"failureRunsAllLastFirst", {kOnFailure, kAlways, kOnFailure}, {0, 0, 0}, -5, -1, {2, 1, 0}, -5, 0},
        RunnerCase{"positiveStatusIsSuccess", {kOnFailure, kAlways}, {0, 0}, 3, -1, {1}, 3, 0},
        RunnerCase{"failedUndoIsNotSuccess", {kAlways, kAlways}, {0, -9}, 0, -1, {1, 0}, -9, 0},
        RunnerCase{"firstFailureIsKept", {kOnFailure, kOnFailure}, {-8, -9}, -5, -1, {1, 0}, -5, 0},
        RunnerCase{"stopKeepsTheEntriesBelow", {kAlways, kAlways, kAlways}, {0, 0, 0}, 0, 1, {2, 1}, 0, 1},
        RunnerCase{"stopPastTheListRunsNothing", {kAlways, kAlways}, {0, 0}, 0, 5, {}, 0, 2},
        // Success over lists of on-failure entries only: nothing runs, the
        // count still drops to the stop, the status stays as it came.
        RunnerCase{"successSkipsOnFailureOnly", {kOnFailure}, {-7}, 0, -1, {}, 0, 0},
        RunnerCase{"positiveSuccessSkipsOnFailureOnly", {kOnFailure, kOnFailure}, {-7, -7}, 4, -1, {}, 4, 0},
        RunnerCase{"successStopsAtTheStop", {kOnFailure, kOnFailure, kOnFailure}, {0, 0, 0}, 0, 1, {}, 0, 1},
        RunnerCase{"successStopPastTheList", {kOnFailure, kOnFailure}, {0, 0}, 0, 5, {}, 0, 2},
        RunnerCase{"successAlwaysBelowTheStopStays", {kAlways, kOnFailure}, {0, 0}, 0, 1, {}, 0, 1},
        RunnerCase{"successFindsAlwaysUnderOnFailure", {kAlways, kOnFailure, kOnFailure}, {0, 0, 0}, 0, -1, {0}, 0,
                   0},
        RunnerCase{"successUnknownKindsDoNotRun", {0x7F, kOnFailure}, {0, 0}, 0, -1, {}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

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
// and one without a destroy function.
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
