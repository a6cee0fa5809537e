// SPDX-License-Identifier: MIT
// The first stop of a roll-up or a parallel loop: of stops made at once on
// several threads exactly one stands, with its own failure; a stop is never
// a success; and the owner's report that the client refuses stops the latch
// with the client's status or its callable's exception.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/detail/stop_latch.hpp"

namespace {

using namespace ostd::progress;
using detail::StopLatch;

struct Failure : std::runtime_error {
    explicit Failure(int thread) : std::runtime_error("thread " + std::to_string(thread)), thread(thread) {}
    int thread;
};

TEST(StopLatch, OfStopsAtOnceExactlyOneStandsWithItsOwnFailure) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        StopLatch latch;
        std::atomic<int> ready{0};
        std::atomic<int> winners{0};
        std::atomic<int> winner{-1};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield(); // all at once, as far as a scheduler lets
                if (latch.stop(-1 - t, std::make_exception_ptr(Failure(t)))) {
                    winners.fetch_add(1);
                    winner.store(t);
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        EXPECT_EQ(latch.status(), -1 - winner.load());
        try {
            latch.rethrow();
            ADD_FAILURE() << "rethrow() returned";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.thread, winner.load()) << "the failure is the winner's, not a loser's";
        }
    }
}

TEST(StopLatch, AStopIsNeverASuccessAndTheFirstStands) {
    const struct {
        Status asked;
        Status stands;
    } cases[] = {{-7, -7}, {0, kStatusPartsStopped}, {12, kStatusPartsStopped}, {kStatusCancelled, kStatusCancelled}};
    for (const auto &c : cases) {
        StopLatch latch;
        EXPECT_FALSE(latch.stopped());
        EXPECT_TRUE(latch.stop(c.asked, nullptr));
        EXPECT_EQ(latch.status(), c.stands) << c.asked;
        EXPECT_EQ(latch.flag()->load(), c.stands) << "a thread's stop link reads the same";
        EXPECT_FALSE(latch.stop(-99, nullptr));
        EXPECT_EQ(latch.status(), c.stands);
        try {
            latch.rethrow();
            ADD_FAILURE() << "rethrow() returned";
        } catch (const Error &error) {
            EXPECT_EQ(error.status(), c.stands);
        }
    }
}

// The owner's report, under a client that takes it, refuses it with a
// status, or throws.
TEST(StopLatch, TheOwnersRefusedReportStopsWithWhatTheClientSaid) {
    enum class Client { takes, refuses, throws };
    for (const Client client : {Client::takes, Client::refuses, Client::throws}) {
        Callback callback{[client](float value) -> Status {
            if (value <= 0.0f || value >= 1.0f || client == Client::takes) return 0;
            if (client == Client::refuses) return -17;
            throw std::runtime_error("the client's own");
        }};
        CallbackScope listening{callback};
        StopLatch latch;
        TrackerScope block;
        block.reportEstimate(2.0);
        const bool taken = detail::reportOrStop(&block.native(), 1.0, [&](Status status, std::exception_ptr thrown) {
            latch.stop(status, std::move(thrown));
        });
        EXPECT_EQ(taken, client == Client::takes);
        if (client == Client::takes) {
            EXPECT_FALSE(latch.stopped());
        } else if (client == Client::refuses) {
            EXPECT_EQ(latch.status(), -17);
            EXPECT_THROW(latch.rethrow(), Error);
        } else {
            EXPECT_EQ(latch.status(), kStatusCallbackThrew);
            try {
                latch.rethrow();
                ADD_FAILURE() << "rethrow() returned";
            } catch (const std::runtime_error &thrown) {
                EXPECT_STREQ(thrown.what(), "the client's own");
            }
        }
        try {
            block.exit();
        } catch (const std::exception &) {
        }
    }
}

} // namespace
