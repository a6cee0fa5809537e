// SPDX-License-Identifier: MIT
// Labels across threads: work rolled up from other threads shows the
// owner's client the owner's labels only; each part's labels stay on the
// thread that runs it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/rollup.hpp"

namespace {

using namespace ostd::progress;

// One notification, copied while the callable runs, because the labels it reads have changed by
// the time the checks look at them.
struct Seen {
    float value;
    std::string path;
    std::thread::id thread;
};

TEST(LabelsAcrossThreads, TheOwnersClientSeesTheOwnersLabelsOnly) {
    constexpr int kParts = 8;
    // Filled without a lock, which holds only as long as every notification arrives on this
    // thread; the loop over it below checks that.
    std::vector<Seen> seen;
    Callback callback{[&](const ostd_progress &progress) {
        seen.push_back({progress.value, labelPath().joined(), std::this_thread::get_id()});
    }};
    // Sized up front so that each worker writes its own element and nothing reallocates; read only
    // after the joins.
    std::vector<std::string> partSawThere(kParts);
    {
        CallbackScope listening{callback};
        const LabelScope job{"hashing tree"};
        twoPass([&](TrackerScope &block) {
            // The estimate pass leaves here, before any thread starts. Its 8 matches the eight
            // parts of 1.0 handed out in the work pass.
            if (block.estimateOnly()) {
                block.reportEstimate(kParts);
                return;
            }
            RollUp rollUp{block, kParts};
            std::vector<std::thread> workers;
            for (int i = 0; i < kParts; ++i) {
                // The part is made here on the owner's thread and moved into the worker; i is
                // copied because the loop goes on changing it.
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    part.run([&] {
                        const std::string name = "file " + std::to_string(i);
                        const LabelScope file{name};
                        twoPass([&](TrackerScope &work) {
                            if (work.estimateOnly()) {
                                work.reportEstimate(1000.0);
                                return;
                            }
                            for (int step = 0; step < 1000; ++step)
                                work.reportWork(1.0);
                            partSawThere[i] = labelPath().joined(); // the worker's own path
                        });
                    });
                });
            }
            {
                // Entered around the wait alone, so a path that includes it shows the notification
                // was sent from inside wait().
                const LabelScope waiting{"waiting for the parts"};
                rollUp.wait();
            }
            for (std::thread &worker : workers)
                worker.join();
        });
    }

    for (int i = 0; i < kParts; ++i)
        EXPECT_EQ(partSawThere[i], "file " + std::to_string(i)); // nothing of the owner's
    ASSERT_GE(seen.size(), 3u);                                  // 0.0, what the wait relayed, 1.0
    int relayed = 0;
    for (const Seen &s : seen) {
        EXPECT_EQ(s.thread, std::this_thread::get_id()); // notified on the owner's thread
        // Work reports are capped at 0.9999, so 1.0 can only be the block's end, which like its
        // start falls outside the waiting label.
        if (s.value == 0.0f || s.value == 1.0f) {
            EXPECT_EQ(s.path, "hashing tree");
        } else {
            EXPECT_EQ(s.path, "hashing tree / waiting for the parts"); // relayed by the wait
            ++relayed;
        }
    }
    EXPECT_GT(relayed, 0);
}

} // namespace
