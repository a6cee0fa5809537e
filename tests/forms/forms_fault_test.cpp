// SPDX-License-Identifier: MIT
// Failed entries: each form run under a client with the system layer's 1st
// call failing, then its 2nd, and so on until a run completes without
// reaching the fault. A run that reaches it must give back the injected
// status (thrown as Error, or returned by the status form), leave no heap
// block behind, and leave the thread at depth 0 with its client installed.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ostd/progress/share.hpp"
#include "ostd/progress/nothrow.hpp"
#include "ostd/progress/stream.hpp"
#include "ostd/progress/track.hpp"
#include "orbsys_double.hpp"
#include "progress_probe.hpp"

namespace {

namespace progress = ostd::progress;
using osys_double::Fn;

constexpr std::int32_t kInjected = -77;

void countedOperation(int count) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) return block.reportEstimate(count), void();
        for (int i = 0; i < count; ++i)
            block.reportWork(1.0);
    });
}

progress::nothrow::Status countedNothrow(int count) {
    namespace nothrow = progress::nothrow;
    return nothrow::twoPass([&](nothrow::TrackerScope &block) -> nothrow::Status {
        if (block.estimateOnly()) return block.reportEstimate(count);
        for (int i = 0; i < count; ++i)
            if (const nothrow::Status s = block.reportWork(1.0); s < 0) return s;
        return 0;
    });
}

struct Form {
    const char *name;
    std::function<std::int32_t()> run; // the status it failed with, or 0
};

std::int32_t caught(const std::function<void()> &body) {
    try {
        body();
        return 0;
    } catch (const progress::Error &e) {
        return e.status();
    }
}

std::vector<Form> forms() {
    return {
        {"track", [] {
             return caught([] {
                 const std::vector<int> items(10, 1);
                 for (int item : progress::track(items, "items"))
                     (void)item;
             });
         }},
        {"TrackedIstream", [] {
             return caught([] {
                 std::istringstream source(std::string(5000, 'x'));
                 progress::TrackedIstream in{source};
                 for (std::string line; std::getline(in, line);) {
                 }
             });
         }},
        {"share", [] {
             return caught([] {
                 progress::twoPass([](progress::TrackerScope &block) {
                     progress::share(block, 30.0, [] { countedOperation(10); });
                     progress::share(block, 70.0, [] { countedOperation(10); });
                 });
             });
         }},
        {"nothrow share", [] {
             namespace nothrow = progress::nothrow;
             return nothrow::twoPass([](nothrow::TrackerScope &block) -> nothrow::Status {
                 if (const auto s = nothrow::share(block, 30.0, [] { return countedNothrow(10); }); s < 0) return s;
                 return nothrow::share(block, 70.0, [] { return countedNothrow(10); });
             });
         }},
    };
}

TEST(FormsFaults, EveryFailedCallComesBackAndLeavesTheThreadWhole) {
    for (const Form &form : forms()) {
        SCOPED_TRACE(form.name);
        probe::onFreshThread([&] {
            probe::Client client; // the tracker exists before any fault
            ASSERT_EQ(client.entered, 0);
            int reached = 0;
            for (std::int64_t n = 1; n < 200; ++n) {
                SCOPED_TRACE(n);
                const std::int64_t liveBefore = osys_double::liveBlocks();
                osys_double::reset();
                osys_double::failNth(Fn::any, n, kInjected);
                const std::int32_t status = form.run();
                const bool hit = osys_double::faultHit();
                osys_double::reset();
                EXPECT_EQ(osys_double::liveBlocks(), liveBefore);
                EXPECT_EQ(client.tracker().depth, 0);
                EXPECT_EQ(client.tracker().callback.function, &probe::record);
                if (!hit) {
                    EXPECT_EQ(status, 0);
                    break;
                }
                ++reached;
                EXPECT_EQ(status, kInjected);
            }
            EXPECT_GE(reached, 1); // each form reaches the system layer
        });
    }
}

} // namespace
