// SPDX-License-Identifier: MIT
// progress::forEach and progress::transformReduce over libstdc++'s parallel
// algorithms (on TBB): every element once, the algorithm's own result, one
// sequence on the calling thread, the block's exact amount, and stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <execution>
#include <functional>
#include <numeric>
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
