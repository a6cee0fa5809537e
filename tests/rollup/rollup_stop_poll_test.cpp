// SPDX-License-Identifier: MIT
// Parts whose work reports nothing hear a stop by polling: the client's
// request at the owner, or a sibling's failure, reach every part at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rollup_support.hpp"

namespace {

using namespace rollup;

// Checks that part work which never reports progress still learns of a stop through stopStatus().
// Two tests share a harness that starts one thread per part, waits until the polling parts are
// spinning, and then lets either a client request or a throwing part stop the roll-up. Each part
// records the status it heard, and the test compares these after the threads are joined. The last
// test does the same on one thread, in and between parts.
constexpr int kWorkers = 8;

// Spins until a stop is heard, for at most a minute; returns the status heard.
Status pollUntilStopped(std::atomic<int> &polling) {
    // Counted before the first poll, so whoever waits on the counter knows this part's work has
    // begun.
    polling.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const Status status = stopStatus(); status != 0) return status;
    }
    ADD_FAILURE() << "no stop was heard";
    // Zero means the minute ran out, since the loop returns only nonzero statuses.
    return 0;
}

// `stopOnce(client callback)` runs on another thread once every worker polls;
// `failing` (when set) is a part that throws instead of polling.
struct PollingParts {
    // Starts at 1, so a part that never polled differs from one that timed out with 0. Each worker
    // writes only its own element, hence no lock.
    std::vector<Status> heard = std::vector<Status>(kWorkers, 1);
    std::atomic<int> polling{0};

    template <class StopOnce> void run(Client &client, StopOnce &&stopOnce, int failing = -1) {
        Callback<Client &> callback{client};
        CallbackScope listening{callback};
        twoPass([&](TrackerScope &block) {
            // The estimate pass must leave here, or the threads would be started in both passes.
            if (block.estimateOnly()) {
                block.reportEstimate(100.0);
                return;
            }
            RollUp rollUp{block, 100.0};
            std::vector<std::thread> workers;
            for (int i = 0; i < kWorkers; ++i)
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    part.run([&] {
                        if (i == failing) {
                            while (polling.load() < kWorkers - 1) std::this_thread::yield();
                            throw std::runtime_error("part failed");
                        }
                        // Stored before the throw below, which would otherwise skip the
                        // assignment.
                        heard[i] = pollUntilStopped(polling);
                        throwIfStopRequested();
                    });
                });
            // A failing part never adds to the counter: with 8 workers and one failing, this waits
            // for 7, as waiting for 8 would never end.
            std::thread asking([&] {
                while (polling.load() < kWorkers - (failing >= 0 ? 1 : 0)) std::this_thread::yield();
                stopOnce(callback);
            });
            // Joins even when the wait throws. Declared last, it is destroyed first, while the
            // threads and the roll-up they use still exist; destroying a joinable std::thread
            // would terminate the program.
            struct Join {
                std::vector<std::thread> &workers;
                std::thread &asking;
                ~Join() {
                    asking.join();
                    for (std::thread &worker : workers) worker.join();
                }
            } join{workers, asking};
            rollUp.wait();
        });
    }
};

TEST(RollUpStopPoll, TheClientsRequestReachesEveryPollingPart) {
    Client client;
    PollingParts parts;
    try {
        parts.run(client, [](auto &callback) { callback.requestStop(-7); });
        ADD_FAILURE() << "the roll-up was not stopped";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -7);
    }
    for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(parts.heard[i], -7) << "part " << i;
    ASSERT_FALSE(client.values.empty());
    EXPECT_EQ(client.values.back(), 1.0f);
}

TEST(RollUpStopPoll, ASiblingsFailureReachesEveryPollingPart) {
    Client client;
    PollingParts parts;
    try {
        parts.run(client, [](auto &) {}, /*failing=*/0);
        ADD_FAILURE() << "the roll-up was not stopped";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "part failed");
    }
    // Starts at 1 because part 0 threw instead of polling. The siblings hear the general status,
    // while the wait rethrows the original exception.
    for (int i = 1; i < kWorkers; ++i) EXPECT_EQ(parts.heard[i], kStatusPartsStopped) << "part " << i;
}

TEST(RollUpStopPoll, OnTheOwnersThreadAPartHearsTheRollUpAndTheOwnerItsClient) {
    Client client;
    Callback<Client &> callback{client};
    CallbackScope listening{callback};
    // Stays empty if the first part's work never runs.
    std::optional<Status> inPart;
    try {
        twoPass([&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(10.0);
                return;
            }
            RollUp rollUp{block, 10.0};
            Part first = rollUp.part(1.0);
            Part second = rollUp.part(1.0);
            EXPECT_EQ(stopStatus(), 0);
            first.run([&] {
                EXPECT_EQ(stopStatus(), 0);
                callback.requestStop(-5);
                // Read straight after the request, with no progress reported in between.
                inPart = stopStatus();
            });
            EXPECT_EQ(stopStatus(), -5) << "the owner's own client";
            EXPECT_FALSE(second.run([] { ADD_FAILURE() << "a part ran after the stop"; }));
            rollUp.wait();
        });
        ADD_FAILURE() << "the roll-up was not stopped";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -5);
    }
    EXPECT_EQ(inPart, std::optional<Status>(-5));
}

} // namespace
