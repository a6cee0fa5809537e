// SPDX-License-Identifier: MIT
// progress::tbb::parallelFor against oneTBB itself: every index once, one
// sequence on the calling thread, the block's exact amount, nested loops,
// failures and cancellation both ways, one thread and many.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <tbb/blocked_range2d.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "loop_client.hpp"
#include "ostd/progress/tbb.hpp"

namespace {

using namespace loops;

enum class Form { kIndex, kRange, kRange2d };

struct Shape {
    Form form;
    std::size_t size;
    int threads; // the arena's; 0: TBB's default
};

void runShape(const Shape &shape, Visits &visits) {
    const auto loop = [&] {
        switch (shape.form) {
        case Form::kIndex:
            tbbParallelFor(std::size_t{0}, shape.size, [&](std::size_t i) {
                spin(500); // long enough a loop to be heard often
                visits.visit(i);
            });
            break;
        case Form::kRange:
            tbbParallelFor(tbb::blocked_range<std::size_t>(0, shape.size),
                           [&](const tbb::blocked_range<std::size_t> &r) {
                               for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                   spin(500);
                                   visits.visit(i);
                               }
                           });
            break;
        case Form::kRange2d: {
            const std::size_t rows = shape.size / 10, cols = 10; // sizes are multiples of 10 here
            tbbParallelFor(tbb::blocked_range2d<std::size_t>(0, rows, 0, cols),
                           [&](const tbb::blocked_range2d<std::size_t> &r) {
                               for (std::size_t row = r.rows().begin(); row != r.rows().end(); ++row)
                                   for (std::size_t col = r.cols().begin(); col != r.cols().end(); ++col)
                                       visits.visit(row * cols + col);
                           });
            break;
        }
        }
    };
    if (shape.threads > 0) {
        tbb::task_arena arena(shape.threads);
        arena.execute(loop);
    } else {
        loop();
    }
}

TEST(TbbLoop, EveryIndexOnceOneSequenceExactAmount) {
    const Shape shapes[] = {
        {Form::kIndex, 0, 0},      {Form::kIndex, 1, 0},      {Form::kIndex, 2, 0},        {Form::kIndex, 7, 0},
        {Form::kIndex, 100000, 0}, {Form::kIndex, 100000, 1}, {Form::kIndex, 100000, 64},  {Form::kRange, 0, 0},
        {Form::kRange, 1, 0},      {Form::kRange, 100000, 0}, {Form::kRange, 100000, 1},   {Form::kRange, 100000, 64},
        {Form::kRange, 100000, 4}, {Form::kRange2d, 10, 0},   {Form::kRange2d, 100000, 0}, {Form::kRange2d, 100000, 3},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE("form " + std::to_string(static_cast<int>(shape.form)) + ", " + std::to_string(shape.size) +
                     " iterations, arena of " + std::to_string(shape.threads));
        Client client;
        Visits visits(shape.size);
        underClient(client, [&] { runShape(shape, visits); });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, static_cast<double>(shape.size));
        // Only on a few threads: on a loaded machine, many starve the
        // calling thread, which relays.
        if (shape.size >= 100000 && shape.threads > 0 && shape.threads <= 4) {
            EXPECT_GE(client.values.size(), 5u) << "the client heard too little";
        }
    }
}

TEST(TbbLoop, UnheardIsHarmless) {
    // No client: the loop still runs every index and throws nothing.
    Visits visits(5000);
    tbbParallelFor(0, 5000, [&](int i) { visits.visit(static_cast<std::size_t>(i)); });
    visits.expectEachOnce();
    // Reversed bounds are an empty loop.
    int ran = 0;
    tbbParallelFor(10, 3, [&](int) { ++ran; });
    EXPECT_EQ(ran, 0);
}

// Nested loops: the outer loop's block receives exactly its amount, and
// the inner loops move it finely, whatever thread runs them and whatever
// the waiting threads steal.
TEST(TbbLoop, NestedLoopsAreExactAndFine) {
    const int threadCounts[] = {0, 1, 2, 4, 64};
    for (int threads : threadCounts) {
        SCOPED_TRACE("arena of " + std::to_string(threads));
        Client client;
        Visits visits(8 * 2000);
        underClient(client, [&] {
            tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
            arena.execute([&] {
                tbbParallelFor(0, 8, [&](int outer) {
                    tbbParallelFor(0, 2000, [&](int inner) {
                        spin(2000);
                        visits.visit(static_cast<std::size_t>(outer * 2000 + inner));
                    });
                });
            });
        });
        visits.expectEachOnce();
        expectOneSequence(client, std::this_thread::get_id());
        expectExactEnd(client, 8.0);
        if (threads > 0 && threads <= 4) {
            EXPECT_GE(valuesBetweenSteps(client, 8), 3) << "the inner loops did not move the outer one";
        }
    }
}

// A body's own tracked work is not heard and adds nothing to the loop.
TEST(TbbLoop, TrackedWorkInBodiesLeavesTheLoopExact) {
    Client client;
    underClient(client, [&] {
        tbbParallelFor(0, 2000, [&](int) {
            twoPass([](TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(10);
                    return;
                }
                for (int k = 0; k < 10; ++k)
                    block.reportWork(1);
            });
        });
    });
    expectOneSequence(client, std::this_thread::get_id());
    expectExactEnd(client, 2000.0);
}

// What a stop leaves: the call throws what stopped the loop, and the
// threads run few bodies after it.
struct Stopping {
    const char *name;
    std::function<Status(float)> answer;                         // the client's
    std::function<void(std::size_t)> body;                       // thrown from at some index
    std::function<void(const std::exception_ptr &)> expectation; // on what the call threw
};

TEST(TbbLoop, StopsAndThrowsWhatStopped) {
    struct Marker : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const auto statusIs = [](Status wanted) {
        return [wanted](const std::exception_ptr &thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const Error &error) {
                EXPECT_EQ(error.status(), wanted);
            } catch (...) {
                ADD_FAILURE() << "not an Error";
            }
        };
    };
    const auto markerThrown = [](const std::exception_ptr &thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const Marker &marker) {
            EXPECT_STREQ(marker.what(), "marker");
        } catch (...) {
            ADD_FAILURE() << "not the body's own exception";
        }
    };
    const Stopping cases[] = {
        {"client cancels", [](float v) { return v >= 0.2f ? -7 : 0; }, nullptr, statusIs(-7)},
        {"client's callable throws",
         [](float v) -> Status {
             if (v >= 0.2f) throw Marker("marker");
             return 0;
         },
         nullptr, markerThrown},
        {"body throws", nullptr,
         [](std::size_t i) {
             if (i == 150000) throw Marker("marker");
         },
         markerThrown},
        {"body throws Error", nullptr,
         [](std::size_t i) {
             if (i == 150000) throw Error(-42);
         },
         statusIs(-42)},
    };
    for (const Stopping &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = 400000;
        Client client;
        client.answer = c.answer;
        std::atomic<std::size_t> ran{0}, ranAfterStop{0};
        std::exception_ptr thrown;
        underClient(client, [&] {
            try {
                tbbParallelFor(std::size_t{0}, n, [&](std::size_t i) {
                    if (stopRequested()) ranAfterStop++; // the loop has stopped
                    ran++;
                    spin(100);
                    if (c.body) c.body(i);
                });
            } catch (...) {
                thrown = std::current_exception();
            }
        });
        ASSERT_TRUE(thrown) << "the loop ran to its end";
        c.expectation(thrown);
        EXPECT_LT(ran.load(), n);
        // Each thread stops at its next count: a few thousand bodies at most.
        EXPECT_LT(ranAfterStop.load(), 64u * 256u) << "bodies ran on long after the stop";
        EXPECT_EQ(client.values.back(), 1.0f);
    }
}

// The loop's stop cancels the context it runs in; a cancellation of that
// context, or of an enclosing algorithm's, stops the loop with -125.
TEST(TbbLoop, CancellationBothWays) {
    {
        tbb::task_group_context context;
        Client client;
        client.answer = [](float v) { return v >= 0.1f ? -3 : 0; };
        underClient(client, [&] {
            EXPECT_THROW(tbbParallelFor(
                             0, 200000, [](int) { spin(100); }, context),
                         Error);
        });
        EXPECT_TRUE(context.is_group_execution_cancelled());
    }
    {
        tbb::task_group_context context;
        std::atomic<int> ran{0};
        Client client;
        Status status = 0;
        underClient(client, [&] {
            try {
                tbbParallelFor(
                    0, 200000,
                    [&](int i) {
                        ran++;
                        if (i == 1000) context.cancel_group_execution();
                    },
                    context);
            } catch (const Error &error) {
                status = error.status();
            }
        });
        EXPECT_EQ(status, -125);
        EXPECT_LT(ran.load(), 200000);
    }
    {
        // An enclosing TBB algorithm cancelled by a sibling's exception:
        // the inner loop ends early and says so.
        std::atomic<int> innerStatus{0};
        tbb::task_group group;
        std::atomic<bool> innerStarted{false};
        group.run([&] {
            try {
                tbbParallelFor(0, 10000000, [&](int) {
                    innerStarted = true;
                    spin(100);
                });
            } catch (const Error &error) {
                innerStatus = error.status();
            }
        });
        group.run([&] {
            while (!innerStarted.load())
                std::this_thread::yield();
            throw std::runtime_error("sibling");
        });
        EXPECT_THROW(group.wait(), std::runtime_error);
        EXPECT_EQ(innerStatus.load(), -125);
    }
}

// A huge range: the counts and the pace do not overflow, and a stop ends
// it soon.
TEST(TbbLoop, HugeRangeStopsSoon) {
    std::atomic<long long> ran{0};
    EXPECT_THROW(tbbParallelFor(0LL, 1LL << 42,
                                [&](long long) {
                                    if (ran.fetch_add(1) == 100000) throw Error(-5);
                                }),
                 Error);
    EXPECT_LT(ran.load(), 100000 + 64LL * (1 << 20));
}

TEST(TbbLoop, StopsReachPollingBodies) {
    const AnyLoop loop = [](long long n, const std::function<void(long long)> &body) {
        tbbParallelFor(0LL, n, [&](long long i) { body(i); });
    };
    expectStopRequestReachesBodies(loop);
    expectSiblingFailureReachesBodies(loop);
}

} // namespace
