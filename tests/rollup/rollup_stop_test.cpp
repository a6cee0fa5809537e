// SPDX-License-Identifier: MIT
// Stopping a roll-up: the client's cancel and a part's failure reach every
// part at its next notification, and the wait throws what stopped it once
// every started part has ended.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rollup_support.hpp"

namespace {

using namespace rollup;

constexpr int kUnits = 1000;
// A notification at least every 1% of a part's units: the most work a part
// can report after the stop reached it, before its next notification.
constexpr int kReportsPerNotification = kUnits / 100 + 1;

// Sixteen workers each stop halfway at a gate, or one of them fails at once;
// `stopWhileHeld` runs on the owner while they are held, then the gate opens
// and the owner waits.
struct HeldWorkers {
    static constexpr int kWorkers = 16;
    static constexpr int kHeldAt = kUnits / 2 + 5; // the unit a counting part waits at
    std::array<PartLog, kWorkers> logs;
    std::array<int, kWorkers> reportsAfterOpen{};
    Gate halfway;
    Gate failNow;

    // Part `failing`, when given, runs `failure` instead of counting.
    template <class StopWhileHeld>
    void run(TrackerScope &block, StopWhileHeld &&stopWhileHeld, int failing = -1,
             std::function<Status()> failure = nullptr) {
        RollUp rollUp{block, kWorkers * double(kUnits)};
        std::vector<std::thread> workers;
        for (int i = 0; i < kWorkers; ++i)
            workers.emplace_back([&, i, part = rollUp.part(kUnits)]() mutable {
                if (i == failing) {
                    // Fails once the others are held; arrives only once its
                    // failure has stopped the roll-up.
                    EXPECT_FALSE(part.run([&] {
                        failNow.arriveAndWait();
                        return failure();
                    }));
                    halfway.arriveAndWait();
                    return;
                }
                part.run([&] {
                    countUnits(kUnits, logs[i], [&](int unit) {
                        if (unit == kHeldAt) halfway.arriveAndWait();
                        if (unit >= kHeldAt) ++reportsAfterOpen[i];
                    });
                });
            });
        if (failing >= 0) {
            halfway.waitForArrivals(kWorkers - 1);
            failNow.open();
        }
        halfway.waitForArrivals(kWorkers);
        stopWhileHeld(rollUp);
        halfway.open();
        JoinAll join{workers};
        try {
            rollUp.wait();
        } catch (...) {
            // Every started part has ended before the wait throws.
            for (int i = 0; i < kWorkers; ++i)
                EXPECT_TRUE(i == failing || logs[i].ended) << "part " << i << " still running";
            throw;
        }
    }

    void expectEveryCounterStopped(Status status, int failing = -1) {
        for (int i = 0; i < kWorkers; ++i) {
            if (i == failing) continue;
            SCOPED_TRACE(i);
            EXPECT_EQ(logs[i].thrown, status);
            EXPECT_LE(reportsAfterOpen[i], kReportsPerNotification);
            EXPECT_LT(logs[i].reports, kUnits);
        }
    }
};

TEST(RollUpStop, ClientCancelAtHalfStopsEveryWorkerWithinOneNotification) {
    Client client;
    client.answer = [](float value) { return value >= 0.49f && value < 1.0f ? -7 : 0; };
    HeldWorkers held;
    try {
        underClient(client, HeldWorkers::kWorkers * double(kUnits), [&](TrackerScope &block) {
            held.run(block, [](RollUp &rollUp) {
                // One relay while every part is held halfway: the client sees
                // about 0.5 and cancels; the parts are still running.
                EXPECT_FALSE(rollUp.relay());
            });
        });
        FAIL() << "the wait did not throw the cancel";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -7);
    }
    // The relay reaches about 0.5 in the client's steps; the client cancels
    // there, and hears nothing after but the end.
    ASSERT_GE(client.values.size(), 3u);
    EXPECT_EQ(client.values[0], 0.0f);
    const float cancelledAt = client.values[client.values.size() - 2];
    EXPECT_GE(cancelledAt, 0.49f);
    EXPECT_LE(cancelledAt, 0.51f);
    EXPECT_EQ(client.values.back(), 1.0f) << "after the cancel only the end notification";
    client.values.pop_back();
    expectOneSequence((client.values.push_back(1.0f), client.values));
    held.expectEveryCounterStopped(-7);
}

// A client's callable that throws cancels as well; the wait rethrows it.
TEST(RollUpStop, ClientCallableThrowingIsRethrownByTheWait) {
    Client client;
    client.answer = [](float value) -> Status {
        if (value > 0.0f && value < 1.0f) throw std::logic_error("client gave up");
        return 0;
    };
    HeldWorkers held;
    try {
        underClient(client, HeldWorkers::kWorkers * double(kUnits),
                    [&](TrackerScope &block) { held.run(block, [](RollUp &rollUp) { rollUp.relay(); }); });
        FAIL() << "the wait did not throw";
    } catch (const std::logic_error &error) {
        EXPECT_EQ(std::string(error.what()), "client gave up");
    }
    held.expectEveryCounterStopped(kStatusCallbackThrew);
}

struct FailureCase {
    const char *name;
    std::function<Status()> failure; // what the failing part's work does
    Status siblings;                 // what the other parts' notifications return
    std::function<void(std::exception_ptr)> expectThrown;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class RollUpPartFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RollUpPartFailure, CancelsTheSiblingsAndIsThrownByTheWait) {
    const FailureCase &c = GetParam();
    constexpr int kFailing = 5;
    Client client;
    HeldWorkers held;
    std::exception_ptr thrown;
    try {
        underClient(client, HeldWorkers::kWorkers * double(kUnits), [&](TrackerScope &block) {
            held.run(
                block, [](RollUp &) {}, kFailing, c.failure);
        });
    } catch (...) {
        thrown = std::current_exception();
    }
    ASSERT_TRUE(thrown) << "the wait did not throw";
    c.expectThrown(thrown);
    held.expectEveryCounterStopped(c.siblings, kFailing);
    EXPECT_EQ(client.values.back(), 1.0f);
}

void expectError(std::exception_ptr thrown, Status status) {
    try {
        std::rethrow_exception(thrown);
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), status);
    } catch (...) {
        ADD_FAILURE() << "not an Error";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RollUpPartFailure,
                         testing::Values(FailureCase{"throws_runtime_error",
                                                     []() -> Status { throw std::runtime_error("disk gone"); },
                                                     kStatusPartsStopped,
                                                     [](std::exception_ptr thrown) {
                                                         try {
                                                             std::rethrow_exception(thrown);
                                                         } catch (const std::runtime_error &error) {
                                                             EXPECT_EQ(std::string(error.what()), "disk gone");
                                                             EXPECT_EQ(dynamic_cast<const Error *>(&error), nullptr);
                                                         }
                                                     }},
                                         FailureCase{"returns_negative_status", [] { return Status{-13}; }, -13,
                                                     [](std::exception_ptr thrown) { expectError(thrown, -13); }},
                                         FailureCase{"throws_error", []() -> Status { throw Error(-21); }, -21,
                                                     [](std::exception_ptr thrown) { expectError(thrown, -21); }}),
                         [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST(RollUpStop, TheFirstFailureWins) {
    Client client;
    try {
        underClient(client, 3.0, [&](TrackerScope &block) {
            RollUp rollUp{block, 3.0};
            Part first = rollUp.part(1.0);
            Part second = rollUp.part(1.0);
            Part third = rollUp.part(1.0);
            std::thread([&] { EXPECT_FALSE(first.run([] { return -1; })); }).join();
            std::thread([&] { EXPECT_FALSE(second.run([]() -> int { throw std::runtime_error("later"); })); }).join();
            EXPECT_FALSE(third.run([] { ADD_FAILURE() << "a part started after the failure ran"; }));
            rollUp.wait();
        });
        FAIL() << "the wait did not throw";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), -1);
    }
    // Nothing was relayed after the failure: the start and the end only.
    EXPECT_EQ(client.values, (std::vector<float>{0.0f, 1.0f}));
}

// The owner leaves its block without waiting (it threw): the roll-up stops
// the parts and waits for the started ones before the owner's frame goes.
TEST(RollUpStop, AnOwnerThatLeavesWithoutWaitingStopsTheParts) {
    constexpr int kWorkers = 4;
    std::array<PartLog, kWorkers> logs;
    std::vector<std::thread> workers;
    Gate started;
    Client client;
    const auto leaveEarly = [&](TrackerScope &block) {
        RollUp rollUp{block, kWorkers};
        for (int i = 0; i < kWorkers; ++i)
            workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                // A notification at every unit, and time enough for the
                // owner's throw to arrive first.
                part.run([&] {
                    countUnits(100, logs[i], [&](int unit) {
                        if (unit == 1) started.arriveAndWait();
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    });
                });
            });
        started.waitForArrivals(kWorkers);
        started.open();
        throw std::logic_error("the owner gave up");
    };
    try {
        underClient(client, kWorkers, leaveEarly);
        FAIL() << "the owner's throw was lost";
    } catch (const std::logic_error &) {
    }
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_TRUE(logs[i].ended);
        EXPECT_EQ(logs[i].thrown, kStatusPartsStopped);
        EXPECT_LT(logs[i].reports, 100);
    }
    for (std::thread &worker : workers)
        worker.join();
}

} // namespace
