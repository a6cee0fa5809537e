// SPDX-License-Identifier: MIT
// A thread that ends inside the client's callback (pthread_exit, which
// unwinds the stack) while a tracked loop reports: at an item where the
// loop's own report is due, and inside an item, where an inner loop's
// notification is relayed. The unwind passes the loop's frames, the scopes
// on the way run, the tracker lent to the items is given back, and the
// thread ends.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <vector>

#include "ostd/progress/track.hpp"

namespace {

namespace progress = ostd::progress;

struct ThreadRun {
    bool inner = false;
    std::atomic<bool> exiting{false};
    std::atomic<int> cleanedUp{0};
};

struct Cleanup {
    ThreadRun &run;
    ~Cleanup() { ++run.cleanedUp; }
};

void *body(void *argument) {
    ThreadRun &run = *static_cast<ThreadRun *>(argument);
    progress::Callback client{[&run](const ostd_progress &p) -> progress::Status {
        if (p.value >= 0.5f && p.value < 1.0f && !run.exiting.exchange(true)) pthread_exit(nullptr);
        return 0;
    }};
    progress::CallbackScope listening{client};
    const std::vector<std::vector<int>> rows(10, std::vector<int>(100, 0));
    const Cleanup around{run};
    for (const std::vector<int> &row : progress::track(rows)) {
        const Cleanup inside{run};
        if (run.inner) {
            for (int x : progress::track(row))
                (void)x;
        }
    }
    return &run; // not reached: the thread ends in the callback
}

TEST(TrackUnwind, AThreadEndingInTheCallbackUnwindsThroughTheLoop) {
    for (bool inner : {false, true}) {
        SCOPED_TRACE(inner ? "inside an item" : "at a due item");
        ThreadRun run;
        run.inner = inner;
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, body, &run), 0);
        void *result = &run;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, nullptr); // pthread_exit's value: the thread ended inside the callback
        EXPECT_TRUE(run.exiting.load());
        // Five items' bodies ended on their own (0.5 is heard at the fifth
        // item's end, or inside the sixth); on the way out the scope around
        // the loop ran, and the sixth body's when the thread ended inside it.
        EXPECT_EQ(run.cleanedUp.load(), inner ? 7 : 6);
    }
}

} // namespace
