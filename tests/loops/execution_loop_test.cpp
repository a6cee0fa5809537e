// SPDX-License-Identifier: MIT
// progress::forEach and progress::transformReduce over libstdc++'s parallel
// algorithms (on TBB): every element once, the algorithm's own result, one
// sequence on the calling thread, the block's exact amount, and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <execution>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "loop_client.hpp"
#include "ostd/progress/execution.hpp"

namespace {

using namespace loops;

template <class Policy> void expectForEach(Policy &&policy, std::size_t size) {
    SCOPED_TRACE(std::to_string(size) + " elements");
    std::vector<std::size_t> items(size);
    std::iota(items.begin(), items.end(), std::size_t{0});
    Visits visits(size);
    Client client;
    // A few threads: on a loaded machine, many starve the calling thread.
    tbb::global_control few(tbb::global_control::max_allowed_parallelism, 4);
    underClient(client, [&] {
        forEach(policy, items.begin(), items.end(), [&](std::size_t i) {
            spin(500);
            visits.visit(i);
        });
    });
    visits.expectEachOnce();
    expectOneSequence(client, std::this_thread::get_id());
    expectExactEnd(client, static_cast<double>(size));
    if (size >= 100000) {
        EXPECT_GE(client.values.size(), 5u);
    }
}

TEST(ExecutionLoop, ForEachEveryElementOnce) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{100000}}) {
        expectForEach(std::execution::par, size);
        expectForEach(std::execution::par_unseq, size);
        expectForEach(std::execution::seq, size);
    }
}

TEST(ExecutionLoop, TransformReduceGivesTheAlgorithmsResult) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{999}, std::size_t{200000}}) {
        SCOPED_TRACE(std::to_string(size) + " elements");
        std::vector<long long> items(size);
        std::iota(items.begin(), items.end(), 1LL);
        const auto square = [](long long x) { return x * x % 1000003; };
        const long long expected = std::transform_reduce(items.begin(), items.end(), 17LL, std::plus<>(), square);
        Client client;
        long long got = 0;
        underClient(client, [&] {
            got = transformReduce(std::execution::par, items.begin(), items.end(), 17LL, std::plus<>(), square);
        });
        EXPECT_EQ(got, expected);
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, static_cast<double>(size));
        // A result type that is not default-constructible, unheard.
        struct Sum {
            explicit Sum(long long v) : value(v) {}
            long long value;
        };
        const Sum sum = transformReduce(
            std::execution::par, items.begin(), items.end(), Sum(17),
            [](Sum a, Sum b) { return Sum(a.value + b.value); }, [&](long long x) { return Sum(square(x)); });
        EXPECT_EQ(sum.value, expected);
    }
}

// The calling thread runs through its elements at once and takes chunk
// after chunk until none is left, while three others are on their first,
// 1 ms an element: the client hears those as they end, because the calling
// thread relays while the others finish, where the algorithm would hold it
// silent until the last.
TEST(ExecutionLoop, TheCallerRelaysWhileOthersFinish) {
    const std::size_t n = 400;
    std::vector<std::size_t> items(n);
    std::iota(items.begin(), items.end(), std::size_t{0});
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::thread::id> others; // the other threads that began an element
    std::atomic<std::size_t> ranElsewhere{0};
    tbb::global_control four(tbb::global_control::max_allowed_parallelism, 4);
    Client client;
    underClient(client, [&] {
        forEach(std::execution::par, items.begin(), items.end(), [&](std::size_t) {
            if (std::this_thread::get_id() == caller) {
                // Until three others are on their chunks (on a loaded
                // machine, too); then its elements are instant.
                waitUntil(
                    [&] {
                        const std::lock_guard<std::mutex> lock(mutex);
                        return others.size() >= 3;
                    },
                    std::chrono::seconds(5));
                return;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                others.insert(std::this_thread::get_id());
            }
            spin(1000000);
            ranElsewhere++;
        });
    });
    expectOneSequence(client, std::this_thread::get_id());
    expectExactEnd(client, static_cast<double>(n));
    // The calling thread's own elements end before any of the others': a
    // value past them and short of the whole (which the loop's end reports,
    // just under 1 before the operation ends) is the others' elements heard
    // while they ran: about 25 values (their 120 or so elements, at the
    // client's step of 1 %) when the calling thread relays, 2 to 4 when it
    // does not (measured with the relay taken out).
    const std::size_t elsewhere = ranElsewhere.load();
    ASSERT_GE(elsewhere, 20u) << "the others ran almost nothing";
    const double own = static_cast<double>(n - elsewhere);
    const auto heardWhileTheyRan = std::count_if(client.values.begin(), client.values.end(), [&](float v) {
        const double elements = static_cast<double>(v) * static_cast<double>(n);
        return elements > own + 0.5 && elements < static_cast<double>(n) - 0.5;
    });
    EXPECT_GE(heardWhileTheyRan, 10) << "the client heard little of the others' " << elsewhere
                                     << " elements before the end";
}

// Both forms spread their elements over the algorithm's threads, as the
// plain algorithms do: on 4 threads, elements of 20 us run on all of them
// (one task a thread had transform_reduce keep 2 of 4 busy: libstdc++ hands
// out its tasks two at a time).
TEST(ExecutionLoop, EveryThreadRunsElements) {
    tbb::global_control four(tbb::global_control::max_allowed_parallelism, 4);
    std::vector<int> items(4000, 1);
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "transformReduce" : "forEach");
        std::mutex mutex;
        std::set<std::thread::id> threads;
        const auto element = [&](int x) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            spin(20000);
            return x;
        };
        Client client;
        underClient(client, [&] {
            if (reduce) {
                EXPECT_EQ(transformReduce(std::execution::par, items.begin(), items.end(), 0, std::plus<>(), element),
                          4000);
            } else {
                forEach(std::execution::par, items.begin(), items.end(), [&](int x) { element(x); });
            }
        });
        expectExactEnd(client, 4000.0);
        // 80 ms of elements: a thread slow to wake on a loaded machine still
        // takes its share.
        EXPECT_GE(threads.size(), 3u) << "the elements ran on " << threads.size() << " of 4 threads";
    }
}

TEST(ExecutionLoop, StopsAndThrows) {
    struct Marker : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::vector<int> items(400000, 1);
    {
        Client client;
        client.answer = [](float v) { return v >= 0.2f ? -9 : 0; };
        std::atomic<int> ran{0};
        Status status = 0;
        underClient(client, [&] {
            try {
                forEach(std::execution::par, items.begin(), items.end(), [&](int) {
                    ran++;
                    spin(100);
                });
            } catch (const Error &error) {
                status = error.status();
            }
        });
        EXPECT_EQ(status, -9);
        EXPECT_LT(ran.load(), 400000);
    }
    {
        Client client;
        std::atomic<int> ran{0};
        underClient(client, [&] {
            EXPECT_THROW(transformReduce(std::execution::par, items.begin(), items.end(), 0, std::plus<>(),
                                         [&](int x) {
                                             if (ran.fetch_add(1) == 1000) throw Marker("marker");
                                             return x;
                                         }),
                         Marker);
        });
        EXPECT_LT(ran.load(), 400000);
        EXPECT_EQ(client.values.back(), 1.0f);
    }
}

TEST(ExecutionLoop, StopsReachPollingBodies) {
    // Indices from a counting iterator would do; a vector keeps it plain.
    const AnyLoop loop = [](long long n, const std::function<void(long long)> &body) {
        std::vector<long long> items(static_cast<std::size_t>(std::min(n, 1LL << 22)));
        std::iota(items.begin(), items.end(), 0LL);
        forEach(std::execution::par, items.begin(), items.end(), [&](long long i) { body(i); });
    };
    expectStopRequestReachesBodies(loop);
    expectSiblingFailureReachesBodies(loop);
}

} // namespace
