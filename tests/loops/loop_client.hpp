// SPDX-License-Identifier: MIT
// What the parallel-loop tests share: the client on the calling thread
// (recording_client.hpp), which records every value, the thread it came on
// and the tracker's totals at the end; the sequence every client is owed,
// every value on the calling thread; and a tally of the bodies that ran,
// each index once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "recording_client.hpp"

namespace loops {

using namespace ostd::progress;

using recording::Client;

// Runs `loop()` under a client on this thread.
inline void underClient(Client &client, const std::function<void()> &loop) {
    Callback<std::reference_wrapper<Client>> callback{std::ref(client)};
    CallbackScope listening{callback};
    loop();
}

// The sequence every client is owed, every value on `owner`.
inline void expectOneSequence(const Client &client, std::thread::id owner) {
    recording::expectOneSequence(client.values);
    for (std::size_t i = 0; i < client.threads.size(); ++i)
        EXPECT_EQ(client.threads[i], owner) << "value " << i << " came on another thread";
}

// The block received exactly its amount: every iteration, nothing more.
inline void expectExactEnd(const Client &client, double iterations) {
    EXPECT_EQ(client.doneAtEnd, iterations);
    EXPECT_EQ(client.estimateAtEnd, iterations);
}

// Values strictly between two whole outer iterations of `outer`: only
// inner loops that move the outer one finely give them.
inline int valuesBetweenSteps(const Client &client, int outer) {
    int between = 0;
    for (float v : client.values) {
        const float steps = v * static_cast<float>(outer);
        if (std::fabs(steps - std::round(steps)) > 0.05f) ++between;
    }
    return between;
}

// How often each index ran.
class Visits {
  public:
    explicit Visits(std::size_t size) : counts_(new std::atomic<int>[size]), size_(size) {
        for (std::size_t i = 0; i < size; ++i)
            counts_[i].store(0);
    }
    void visit(std::size_t i) { counts_[i].fetch_add(1, std::memory_order_relaxed); }
    // Each index once.
    void expectEachOnce() const {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size_; ++i)
            if (counts_[i].load() != 1 && wrong++ < 5)
                ADD_FAILURE() << "index " << i << " ran " << counts_[i].load() << " times";
        EXPECT_EQ(wrong, 0u);
    }
    std::size_t ran() const {
        std::size_t total = 0;
        for (std::size_t i = 0; i < size_; ++i)
            total += static_cast<std::size_t>(counts_[i].load());
        return total;
    }

  private:
    std::unique_ptr<std::atomic<int>[]> counts_;
    std::size_t size_;
};

// Work of about `nanoseconds` that the compiler cannot drop.
inline void spin(int nanoseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(nanoseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Yields until `done()` or until `patience` has passed, so that a fault
// fails the test's later checks instead of hanging it.
template <class Done> void waitUntil(Done done, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// A long body that polls: true once a stop is asked on this thread, false
// when `patience` passes first.
inline bool pollForStop(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until)
        if (stopRequested()) return true;
    return false;
}

} // namespace loops

namespace loops {

// A loop over `n` indices, run by one engine: loop(n, body).
using AnyLoop = std::function<void(long long, const std::function<void(long long)> &)>;

// A stop request of the client, asked from another thread while the loop
// runs, reaches the bodies that poll (progress::stopRequested()) on every
// thread, and the loop throws Error with the status asked. The bodies are
// short until the asker says it is about to ask, then long and polling; the
// request comes once one of them polls, since a loop may stop between
// bodies before any of them looks (as it does on two threads).
inline void expectStopRequestReachesBodies(const AnyLoop &loop) {
    Client client;
    Callback<std::reference_wrapper<Client>> callback{std::ref(client)};
    std::atomic<long long> ran{0}, polling{0}, sawStop{0};
    std::atomic<bool> asking{false};
    std::atomic<std::chrono::steady_clock::time_point> askingSince{};
    Status status = 0;
    {
        CallbackScope listening{callback};
        std::thread asker([&] {
            while (ran.load() < 20000)
                std::this_thread::yield();
            askingSince = std::chrono::steady_clock::now();
            asking = true;
            waitUntil([&] { return polling.load() != 0; }, std::chrono::seconds(2));
            callback.requestStop(-33);
        });
        try {
            loop(1LL << 40, [&](long long) {
                ran++;
                if (!asking.load()) return; // short bodies until the request
                // A stop that never arrives ends the loop with another error.
                if (std::chrono::steady_clock::now() - askingSince.load() > std::chrono::seconds(4))
                    throw std::runtime_error("the stop request never reached the bodies");
                polling++;
                // A long body that polls: it ends at the stop, or after a second.
                if (pollForStop(std::chrono::seconds(1))) {
                    sawStop++;
                    throwIfStopRequested();
                }
            });
        } catch (const Error &error) {
            status = error.status();
        } catch (const std::runtime_error &error) {
            ADD_FAILURE() << error.what();
        }
        asker.join();
    }
    EXPECT_EQ(status, -33);
    EXPECT_GE(sawStop.load(), 1) << "no body heard the stop";
    EXPECT_EQ(client.values.back(), 1.0f);
}

// A body's failure stops the loop: the other bodies that poll hear it. The
// failing body waits until another is polling, so that the loop holds two
// bodies at once even on two threads (where a third body would start only
// when one of the long ones ended).
inline void expectSiblingFailureReachesBodies(const AnyLoop &loop) {
    std::atomic<long long> begun{0}, polling{0}, sawStop{0};
    Status status = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        loop(1000, [&](long long) {
            if (begun.fetch_add(1) == 0) {
                waitUntil([&] { return polling.load() != 0; }, std::chrono::seconds(1));
                throw Error(-44);
            }
            polling++;
            // Long bodies: they end at the stop, or after two seconds.
            if (pollForStop(std::chrono::seconds(2))) sawStop++;
        });
    } catch (const Error &error) {
        status = error.status();
    }
    EXPECT_EQ(status, -44);
    if (polling.load() == 0) GTEST_SKIP() << "the loop ran one body at a time: one thread here";
    EXPECT_GE(sawStop.load(), 1) << "no body heard the sibling's failure";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << "the polling bodies ran to their end";
}

} // namespace loops
