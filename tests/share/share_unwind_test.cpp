// SPDX-License-Identifier: MIT
// A thread that ends inside the client's callback while a share relays a
// report (pthread_exit, which unwinds the stack): the unwind passes the
// relay's frames, the scopes on the way run, and the thread ends; in both
// forms.
#include <gtest/gtest.h>

#include <pthread.h>

#include "thread_ending.hpp"

#include <atomic>

#include "ostd/progress/share.hpp"
#include "ostd/progress/nothrow.hpp"

namespace {

namespace progress = ostd::progress;

struct ThreadRun {
    bool nothrow = false;
    std::atomic<bool> exiting{false};
    std::atomic<int> cleanedUp{0}; // scopes of the sub-operation and around the share that ran on the way out
};

struct Cleanup {
    ThreadRun &run;
    ~Cleanup() { ++run.cleanedUp; }
};

void *body(void *argument) {
    ThreadRun &run = *static_cast<ThreadRun *>(argument);
    auto exitAtHalf = [&run](const ostd_progress &p) -> progress::Status {
        if (p.value >= 0.5f && p.value < 1.0f && !run.exiting.exchange(true)) pthread_exit(nullptr);
        return 0;
    };
    if (run.nothrow) {
        namespace nothrow = progress::nothrow;
        nothrow::Callback client{exitAtHalf};
        nothrow::CallbackScope listening{client};
        nothrow::twoPass([&](nothrow::TrackerScope &block) {
            const Cleanup around{run};
            return nothrow::share(block, 10.0, [&] {
                return nothrow::twoPass([&](nothrow::TrackerScope &inner) -> nothrow::Status {
                    const Cleanup inside{run};
                    if (inner.estimateOnly()) return inner.reportEstimate(100.0);
                    for (int i = 0; i < 100; ++i)
                        inner.reportWork(1.0);
                    return 0;
                });
            });
        });
    } else {
        progress::Callback client{exitAtHalf};
        progress::CallbackScope listening{client};
        progress::twoPass([&](progress::TrackerScope &block) {
            const Cleanup around{run};
            progress::share(block, 10.0, [&] {
                progress::twoPass([&](progress::TrackerScope &inner) {
                    const Cleanup inside{run};
                    if (inner.estimateOnly()) return inner.reportEstimate(100.0), void();
                    for (int i = 0; i < 100; ++i)
                        inner.reportWork(1.0);
                });
            });
        });
    }
    return &run; // not reached: the thread ends in the callback
}

TEST(ShareUnwind, AThreadEndingInTheCallbackUnwindsThroughTheRelay) {
    for (bool nothrow : {false, true}) {
        SCOPED_TRACE(nothrow ? "status form" : "throwing form");
        ThreadRun run;
        run.nothrow = nothrow;
        EXPECT_TRUE(thread_ending::endedInside(body, &run)); // the thread ended inside the callback
        EXPECT_TRUE(run.exiting.load());
        // Both passes' scopes around the share and inside the sub-operation:
        // the estimate passes' ended on their own, the work passes' on the
        // way out.
        EXPECT_EQ(run.cleanedUp.load(), 4);
    }
}

} // namespace
