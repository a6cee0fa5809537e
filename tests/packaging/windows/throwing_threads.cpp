// SPDX-License-Identifier: MIT
// A plain C++ client of the DLLs, built without any of the test programs'
// helpers: on many threads at once, callables throw out of notifications,
// the exceptions come back through the C++ layer, and the threads all end
// together. The layer keeps no thread-local object with a destructor, so
// the threads' exits have nothing of it to run.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"

namespace progress = ostd::progress;

namespace {

constexpr int kThreads = 24;
constexpr int kRounds = 20;

std::atomic<int> g_caught{0};
std::atomic<int> g_wrong{0};
std::atomic<int> g_waiting{0};

struct Thrown : std::runtime_error {
    explicit Thrown(int round) : std::runtime_error("thrown by the callable"), round(round) {}
    int round;
};

void runThread(int round) {
    progress::Callback thrower{[round](float value) {
        if (value > 0.0f && value < 1.0f) throw Thrown(round);
    }};
    progress::CallbackScope listening{thrower};
    try {
        progress::twoPass([](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(10.0);
                return;
            }
            for (int i = 0; i < 10; ++i)
                block.reportWork(1.0);
        });
        g_wrong.fetch_add(1);
    } catch (const Thrown &thrown) {
        if (thrown.round == round) {
            g_caught.fetch_add(1);
        } else {
            g_wrong.fetch_add(1);
        }
    }
    // Every thread of the round ends at the same moment.
    g_waiting.fetch_add(1);
    while (g_waiting.load() < kThreads * (round + 1))
        std::this_thread::yield();
}

} // namespace

int main() {
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(runThread, round);
        for (std::thread &thread : threads)
            thread.join();
    }
    if (g_caught.load() != kThreads * kRounds || g_wrong.load() != 0) {
        std::fprintf(stderr, "caught %d of %d, %d wrong\n", g_caught.load(), kThreads * kRounds, g_wrong.load());
        return 1;
    }
    return 0;
}
