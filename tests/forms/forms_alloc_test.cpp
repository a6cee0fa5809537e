// SPDX-License-Identifier: MIT
// What the forms allocate: nothing at a share's entry, exit or relayed
// report, nothing per item of a tracked loop, nothing per read of a tracked
// stream (its buffer is allocated once, at construction).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "counted_new.hpp"
#include "ostd/progress/share.hpp"
#include "ostd/progress/stream.hpp"
#include "ostd/progress/track.hpp"

namespace {

namespace progress = ostd::progress;

// A client that counts and allocates nothing, and an operation running.
struct Counter {
    long *count;
    void operator()(float) const { ++*count; }
};
struct Running {
    long notifications = 0;
    progress::Callback<Counter> client{Counter{&notifications}};
    progress::CallbackScope listening{client};
    progress::TrackerScope outer;
    Running() { outer.reportEstimate(1e5 + 2000.0); }
};

long allocationsDuring(const std::function<void()> &body) {
    const long before = t_allocations;
    body();
    return t_allocations - before;
}

TEST(FormsAllocations, NonePerShareItemOrRead) {
    Running running;
    auto share = [&] {
        for (int s = 0; s < 100; ++s) {
            progress::ShareScope part{running.outer, 1000.0}; // a large part: every step relayed
            progress::TrackerScope sub;
            sub.reportEstimate(100.0);
            for (int i = 0; i < 100; ++i)
                sub.reportWork(1.0);
        }
    };
    EXPECT_EQ(allocationsDuring(share), 0);
    EXPECT_GT(running.notifications, 90); // the shares are heard, a step a share

    const std::vector<int> items(1000, 1);
    long sum = 0;
    EXPECT_EQ(allocationsDuring([&] {
                  for (int item : progress::track(items))
                      sum += item;
              }),
              0);
    EXPECT_EQ(sum, 1000);

    std::istringstream source(std::string(1 << 20, 'x'));
    progress::TrackedIstream in{source};
    char chunk[3000];
    std::size_t read = 0;
    EXPECT_EQ(allocationsDuring([&] {
                  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
                      read += static_cast<std::size_t>(in.gcount());
              }),
              0);
    EXPECT_EQ(read, std::size_t{1} << 20);
}

} // namespace
