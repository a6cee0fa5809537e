// SPDX-License-Identifier: MIT
// A thread uses the library, the host unloads the library while that thread
// still runs, and the thread ends afterwards, its blocks still entered: its
// tracker is released at its end as at any thread's, in code that is still
// there, and a later load works on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "loaded_library.hpp"

namespace {

constexpr int kSteps = 4;

int32_t OSTD_CALL ignore(ostd_progress *) { return 0; }

// The thread's part: enter under a client, report, tell the host, and wait
// for the unload; then end without calling the library again.
void useThenOutlive(const host::ProgressApi &api, std::atomic<int> &stage) {
    ostd_progressCallback callback;
    api.callbackConstruct(&callback);
    callback.function = ignore;
    ostd_progressCallbackBlock client;
    ostd_progressTrackerBlock block;
    int32_t status = api.callbackBlockConstructEnter(&client, &callback);
    if (status >= 0) status = api.blockConstructEnter(&block, 1.0, nullptr);
    if (status >= 0) status = api.reportEstimate(&block, 10.0);
    if (status >= 0) status = api.reportWork(&block, 5.0);
    stage = status >= 0 ? 1 : -1;
    while (stage.load() == 1)
        std::this_thread::yield();
}

// Runs the thread past one unload; false when a step failed.
testing::AssertionResult outliveOneUnload() {
    host::LoadedLibrary library(OSTD_LIBRARY_PATH);
    if (!library.loaded() || !library.error().empty()) return testing::AssertionFailure() << library.error();
    const host::ProgressApi api = library.api();
    std::atomic<int> stage{0};
    std::thread user(useThenOutlive, std::cref(api), std::ref(stage));
    while (stage.load() == 0)
        std::this_thread::yield();
    const bool used = stage.load() == 1;
    const bool closed = library.close();
    stage = 2;
    user.join(); // the thread ends here, after the unload
    if (!used) return testing::AssertionFailure() << "the thread's operation failed";
    if (!closed) return testing::AssertionFailure() << "the unload failed";
    return testing::AssertionSuccess();
}

TEST(OutlivingThread, EndsCleanlyAfterTheUnload) {
    ASSERT_TRUE(outliveOneUnload()); // the key and the platform's thread cache settle
    const std::size_t heapBefore = host::heapInUse();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(outliveOneUnload());
    const std::size_t heapAfter = host::heapInUse();
    std::printf("heap in use: %zu bytes before 8 more threads outlived an unload, %zu after\n", heapBefore, heapAfter);
    EXPECT_LE(heapAfter, heapBefore + 256) << "each ended thread left its tracker";

    host::LoadedLibrary again(OSTD_LIBRARY_PATH);
    ASSERT_TRUE(again.loaded()) << again.error();
    EXPECT_TRUE(host::isCompleteRun(host::runOperation(again.api(), kSteps), kSteps));
    EXPECT_TRUE(host::isCompleteRun(host::runOperationOnThread(again.api(), kSteps), kSteps));
}

} // namespace
