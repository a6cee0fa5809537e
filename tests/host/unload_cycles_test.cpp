// SPDX-License-Identifier: MIT
// A plugin host loads the library, uses it and unloads it, over and over:
// each cycle runs one operation on the loading thread and one on a thread
// joined before the unload. The cycles must keep working, and must use up
// neither the process's thread keys nor its heap: the library stays resident
// once loaded, so every cycle after the first finds its key and the loading
// thread's tracker again.
#include <gtest/gtest.h>

#include <cstdio>

#include "loaded_library.hpp"

namespace {

constexpr int kCycles = 1100; // more than the 1,024 thread keys a process has
constexpr int kSteps = 4;
// Heap that the cycles after the first may leave behind, for the platform's
// own bookkeeping; a leaked tracker alone is 128 bytes a cycle.
constexpr std::size_t kHeapSlack = 1024;

// One cycle; false with a message when a step failed.
testing::AssertionResult cycle(int index) {
    host::LoadedLibrary library(OSTD_LIBRARY_PATH);
    if (!library.loaded() || !library.error().empty())
        return testing::AssertionFailure() << "cycle " << index << ": " << library.error();
    const host::OperationResult here = host::runOperation(library.api(), kSteps);
    if (!host::isCompleteRun(here, kSteps))
        return testing::AssertionFailure() << "cycle " << index << ": status " << here.status << ", "
                                           << here.notifications << " notifications on the loading thread";
    const host::OperationResult there = host::runOperationOnThread(library.api(), kSteps);
    if (!host::isCompleteRun(there, kSteps))
        return testing::AssertionFailure() << "cycle " << index << ": status " << there.status << ", "
                                           << there.notifications << " notifications on a joined thread";
    if (!library.close()) return testing::AssertionFailure() << "cycle " << index << ": the unload failed";
    return testing::AssertionSuccess();
}

TEST(UnloadCycles, NeitherKeysNorTrackersLeak) {
    const int keysBefore = host::freeThreadKeys();
    const std::size_t heapBefore = host::heapInUse();
    ASSERT_TRUE(cycle(0));
    const std::size_t heapAfterFirst = host::heapInUse();
    for (int i = 1; i < kCycles; ++i)
        ASSERT_TRUE(cycle(i));
    const int keysAfter = host::freeThreadKeys();
    const std::size_t heapAfter = host::heapInUse();
    std::printf("free thread keys: %d before the first load, %d after %d cycles\n", keysBefore, keysAfter, kCycles);
    std::printf("heap in use: %zu bytes before, %zu after the first cycle, %zu after %d cycles\n", heapBefore,
                heapAfterFirst, heapAfter, kCycles);
    EXPECT_LE(keysBefore - keysAfter, 1) << "one key for the library's slot, made once";
    EXPECT_LE(heapAfter, heapAfterFirst + kHeapSlack);
}

} // namespace
