// SPDX-License-Identifier: MIT
// The workers' path takes no lock: while a part's work runs, its thread
// locks no mutex, however often it crosses the owner's wake-up threshold.
// The executable stands in for pthread_mutex_lock and counts the locks
// taken on a thread while it is inside a part's work. Built twice, as C++17
// (the owner sleeps on a condition variable) and as C++20 (on an atomic).
#include <gtest/gtest.h>

#if defined(__linux__) && defined(__GLIBC__)

#    include <dlfcn.h>
#    include <pthread.h>

#    include <array>
#    include <atomic>
#    include <thread>
#    include <vector>

#    include "rollup_support.hpp"

namespace {
thread_local bool t_insidePart = false;
std::atomic<long> g_locksInsideParts{0};
} // namespace

namespace {
using MutexLock = int (*)(pthread_mutex_t *);
MutexLock realMutexLock() {
    static const MutexLock real = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex) {
    if (t_insidePart) g_locksInsideParts.fetch_add(1, std::memory_order_relaxed);
    return realMutexLock()(mutex);
}

namespace {

using namespace rollup;

TEST(RollUpLockFree, WorkersLockNothingWhileTheOwnerSleepsAndWakes) {
#    if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer takes pthread_mutex_lock for itself";
#    else
    constexpr int kWorkers = 8;
    constexpr int kUnits = 20000;
    std::array<PartLog, kWorkers> logs;
    Client client;
    // Proof that the stand-in counts: a lock taken inside a part is seen.
    {
        t_insidePart = true;
        std::mutex probe;
        probe.lock();
        probe.unlock();
        t_insidePart = false;
        ASSERT_EQ(g_locksInsideParts.exchange(0), 1) << "pthread_mutex_lock is not the stand-in";
    }
    for (int round = 0; round < 3; ++round) {
        underClient(client, kWorkers, [&](TrackerScope &block) {
            RollUp rollUp{block, kWorkers};
            std::vector<std::thread> workers;
            for (int i = 0; i < kWorkers; ++i)
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    t_insidePart = true;
                    part.run([&] { countUnits(kUnits, logs[i]); });
                    t_insidePart = false;
                });
            rollUp.wait();
            for (std::thread &worker : workers)
                worker.join();
        });
        expectOneSequence(client.values);
        client.values.clear();
    }
    EXPECT_EQ(g_locksInsideParts.load(), 0);
#    endif
}

} // namespace

#endif
