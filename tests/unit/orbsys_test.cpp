// The system layer as the library relies on it: release nulls its owner,
// clone replaces what the destination held, the cleanup runner undoes last
// first by kind, the key is allocated once under a race, and a slot's value
// reaches its destroy function at thread end.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orbsys.h"

namespace {

TEST(OrbsysMemory, ReleaseNullsTheOwnerAndAcceptsNull) {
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

class OrbsysClone : public ::testing::TestWithParam<CloneCase> {};

// The destination always starts owning a block: a clone that replaces it must
// release it (LeakSanitizer sees a leak otherwise), one that fails keeps it.
TEST_P(OrbsysClone, ReplacesOrKeepsTheDestination) {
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
    Cases, OrbsysClone,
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

class OrbsysCleanup : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(OrbsysCleanup, RunsTheEntriesThatApplyLastMadeFirst) {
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
    Cases, OrbsysCleanup,
    ::testing::Values(
        RunnerCase{"emptyList", {}, {}, 0, -1, {}, 0, 0},
        RunnerCase{"successRunsOnlyAlways", {kOnFailure, kAlways, kOnFailure}, {0, 0, 0}, 0, -1, {1}, 0, 0},
        RunnerCase{"failureRunsAllLastFirst", {kOnFailure, kAlways, kOnFailure}, {0, 0, 0}, -5, -1, {2, 1, 0}, -5, 0},
        RunnerCase{"positiveStatusIsSuccess", {kOnFailure, kAlways}, {0, 0}, 3, -1, {1}, 3, 0},
        RunnerCase{"failedUndoIsNotSuccess", {kAlways, kAlways}, {0, -9}, 0, -1, {1, 0}, -9, 0},
        RunnerCase{"firstFailureIsKept", {kOnFailure, kOnFailure}, {-8, -9}, -5, -1, {1, 0}, -5, 0},
        RunnerCase{"stopKeepsTheEntriesBelow", {kAlways, kAlways, kAlways}, {0, 0, 0}, 0, 1, {2, 1}, 0, 1},
        RunnerCase{"stopPastTheListRunsNothing", {kAlways, kAlways}, {0, 0}, 0, 5, {}, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OrbsysThreadLocal, RacingThreadsAllocateOneKey) {
    static uint32_t key = 0;
    static int32_t once = 0;
    constexpr int kThreads = 16;
    std::barrier start(kThreads);
    std::vector<uint32_t> seen(kThreads, 0xFFFFFFFFu);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            EXPECT_EQ(osys_threadLocal_alloc(&key, &once), 0);
            seen[i] = key;
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (uint32_t k : seen)
        EXPECT_EQ(k, seen[0]);
    EXPECT_EQ(osys_threadLocal_alloc(&key, &once), 0);
    EXPECT_EQ(key, seen[0]);
}

std::atomic<void *> g_destroyed{nullptr};
std::atomic<int> g_destroyCalls{0};

int32_t OSYS_CALL recordDestroy(void *holder) {
    g_destroyed.store(*static_cast<void **>(holder));
    g_destroyCalls.fetch_add(1);
    return 0;
}

TEST(OrbsysThreadLocal, ValuesArePerThreadAndReachTheirDestroyAtThreadEnd) {
    static uint32_t key = 0;
    static int32_t once = 0;
    ASSERT_EQ(osys_threadLocal_alloc(&key, &once), 0);
    int mine = 0, theirs = 0;
    ASSERT_EQ(osys_threadLocal_setValuePtr(key, &mine, recordDestroy), 0);
    std::thread([&] {
        void *value = &theirs; // getValue writes null when nothing was set
        EXPECT_EQ(osys_threadLocal_getValue(key, &value), 0);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(osys_threadLocal_setValuePtr(key, &theirs, recordDestroy), 0);
        EXPECT_EQ(osys_threadLocal_getValue(key, &value), 0);
        EXPECT_EQ(value, &theirs);
    }).join();
    EXPECT_EQ(g_destroyCalls.load(), 1);
    EXPECT_EQ(g_destroyed.load(), &theirs);

    void *value = nullptr;
    EXPECT_EQ(osys_threadLocal_getValue(key, &value), 0);
    EXPECT_EQ(value, &mine);
    // A null value clears the slot: this thread's end destroys nothing.
    EXPECT_EQ(osys_threadLocal_setValuePtr(key, nullptr, recordDestroy), 0);
    EXPECT_EQ(osys_threadLocal_getValue(key, &value), 0);
    EXPECT_EQ(value, nullptr);
}

} // namespace
