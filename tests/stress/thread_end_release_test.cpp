// Threads that made a tracker and ended leave nothing behind: the tracker,
// its level buffer and the system layer's slot record all go at thread end,
// also for a thread that ends inside a block or under a callback block. The
// system layer's double counts the heap blocks it handed out; under the
// sanitizers the allocator's own byte count is compared as well, and the asan
// leg adds LeakSanitizer at exit.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "orbsys.h"
#include "orbsys_double.hpp"
#include "ostd_progress.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#    define OSTD_HEAP_BYTES 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

int32_t OSTD_CALL ignore(ostd_progress *) { return 0; }

// How a thread leaves the library when it ends.
enum class Ending { afterExit, underCallbackBlock, insideBlocks, withLevelBuffer };

void useAndEnd(Ending ending) {
    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = ignore;
    ostd_progressCallbackBlock client;
    ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&client, &callback), 0);
    ostd_progressTrackerBlock work;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&work, 1.0, nullptr), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportEstimate(&work, 10.0), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&work, 5.0), 0);
    if (ending == Ending::insideBlocks) return; // the thread ends mid-operation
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

} // namespace
