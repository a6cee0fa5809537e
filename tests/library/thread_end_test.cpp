// SPDX-License-Identifier: MIT
// Threads that made a tracker and ended leave nothing behind: the tracker,
// its level buffer and the system layer's slot record all go at thread end,
// also for a thread that ends inside nested blocks or under a callback block,
// and also when the first try to release fails. The system layer's double
// counts the heap blocks it handed out; under the sanitizers the allocator's
// own byte count is compared as well, and the asan leg adds LeakSanitizer at
// exit.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "../support/progress_probe.hpp"
#include "orbsys.h"
#include "orbsys_double.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#    define OSTD_HEAP_BYTES 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using osys_double::Fn;
using probe::onFreshThread;

constexpr int32_t kInjected = -777;

// How a thread leaves the library when it ends.
enum class Ending { afterExit, underCallbackBlock, insideBlocks, withLevelBuffer };

// The callback block is made by hand, not by probe::Client, so that a
// thread can end with it still entered.
void useAndEnd(Ending ending) {
    ostd_progressCallback callback = probe::recordingCallback();
    ostd_progressCallbackBlock client;
    ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&client, &callback), 0);
    ostd_progressTrackerBlock work, nested;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&nested, 1.0, nullptr), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportEstimate(&nested, 10.0), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&nested, 5.0), 0);
    if (ending == Ending::insideBlocks) return; // the thread ends mid-operation
    ASSERT_EQ(ostd_progressTrackerBlock_destruct(&nested), 0);
    if (ending == Ending::withLevelBuffer) {
        ASSERT_EQ(osys_memory_alloc_internal(8, &work.tracker->levelBuffer), 0);
    }
    ASSERT_EQ(ostd_progressTrackerBlock_destruct(&work), 0);
    if (ending == Ending::underCallbackBlock) return;
    ASSERT_EQ(ostd_progressCallbackBlock_destruct(&client), 0);
}

void runThreads(int count) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(useAndEnd, static_cast<Ending>(i % 4));
    for (std::thread &t : threads)
        t.join();
}

TEST(ThreadEnd, EndedThreadsLeaveNothing) {
    runThreads(4); // the slot key exists from here on
    const std::int64_t blocks = osys_double::liveBlocks();
#ifdef OSTD_HEAP_BYTES
    const std::size_t bytes = __sanitizer_get_current_allocated_bytes();
#endif
    runThreads(64);
    EXPECT_EQ(osys_double::liveBlocks(), blocks);
#ifdef OSTD_HEAP_BYTES
    EXPECT_EQ(__sanitizer_get_current_allocated_bytes(), bytes);
#endif
}

// At thread end the slot's destroy releases the tracker and its buffer. When
// releasing the buffer fails, the tracker is kept and the destroy runs again
// in the platform's next thread-end pass.
TEST(ThreadEnd, ReleasesTheTrackerAlsoAfterAFailedFirstTry) {
    const int64_t live = osys_double::liveBlocks();
    onFreshThread([] {
        probe::Client client;
        ASSERT_EQ(osys_memory_alloc_internal(8, &client.tracker().levelBuffer), 0);
        ostd_progressCallbackBlock_destruct(&client.block);
        osys_double::reset();
        osys_double::failNth(Fn::free, 1, kInjected); // the thread's end makes the next free
    });
    EXPECT_TRUE(osys_double::faultHit());
    EXPECT_EQ(osys_double::liveBlocks(), live);
}

} // namespace
