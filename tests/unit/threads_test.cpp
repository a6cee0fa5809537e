// Many threads at once, each a client with its own callback and params and
// its own two-pass operation: each receives exactly its own sequence, and
// the trackers of threads that end are released (LeakSanitizer checks that
// in the sanitizer build).
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "../support/progress_probe.hpp"

namespace {

using probe::t_recorder;

// The values a two-pass operation of `steps` equal pieces must send.
std::vector<float> expectedValues(int steps) {
    std::vector<float> values{0.0f};
    for (int k = 1; k <= steps; ++k) {
        float fraction = static_cast<float>(static_cast<double>(k) / steps);
        if (fraction >= 0.9999f) fraction = 0.9999f;
        if (fraction - values.back() >= 0.01f) values.push_back(fraction);
    }
    values.push_back(1.0f);
    return values;
}

void twoPassOperation(int steps) {
    int32_t needEstimate = 0;
    ASSERT_EQ(ostd_progressGetThreadNeedExtraEstimate(&needEstimate), 0);
    ASSERT_EQ(needEstimate, 1);
    ostd_progressTrackerEstimateBlock estimate;
    ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&estimate), 0);
    ostd_progressTrackerBlock pass;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&pass, 1.0, nullptr), 0);
    for (int i = 0; i < steps; ++i)
        ostd_progressTrackerBlock_reportWork(&pass, 1.0);
    ostd_progressTrackerBlock_destruct(&pass);
    ostd_progressTrackerEstimateBlock_destruct(&estimate);

    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&pass, 1.0, nullptr), 0);
    for (int i = 0; i < steps; ++i)
        ASSERT_EQ(ostd_progressTrackerBlock_reportWork(&pass, 1.0), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_destruct(&pass), 0);
}

TEST(Threads, EachThreadReceivesExactlyItsOwnSequence) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 3; // each round ends its threads, whose trackers must go
    for (int round = 0; round < kRounds; ++round) {
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int index = 0; index < kThreads; ++index) {
            threads.emplace_back([&start, index, round] {
                const int steps = 50 + 37 * index + round;
                int local = 0;
                const ostd_progressParams mine{index, round, &local};
                start.arrive_and_wait(); // every thread installs and works at the same time
                probe::Client client(probe::recordingCallback(mine.userValue1, mine.userValue2, &local));
                ASSERT_EQ(client.entered, 0);
                twoPassOperation(steps);

                EXPECT_EQ(t_recorder.values(), expectedValues(steps)) << "thread " << index;
                for (const probe::Notification &n : t_recorder.seen) {
                    EXPECT_TRUE(probe::sameParams(n.params, mine)) << "thread " << index;
                    EXPECT_EQ(n.tracker, client.block.tracker);
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
    }
}

} // namespace
