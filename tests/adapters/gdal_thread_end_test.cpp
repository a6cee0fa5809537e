// SPDX-License-Identifier: MIT
// run()'s GDAL call runs on a thread of the adapter's; a thread that ends
// inside that call (pthread_exit, a cancellation acted on there) unwinds as
// glibc requires, the relay learns that the call is over, and run() says so
// instead of taking the process down or waiting for ever.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <string>

#include <cpl_error.h>

#include "ostd/progress/adapters/gdal.hpp"
#include "thread_ending.hpp"

namespace {

using namespace ostd::progress;

TEST(GdalThreadEnd, TheCallsThreadEndingInsideItIsAFailureOfRun) {
    for (const thread_ending::Ending ending : {thread_ending::Ending::exitCall, thread_ending::Ending::cancellation}) {
        int notifications = 0;
        Callback callback{[&](float) { ++notifications; }};
        CallbackScope listening{callback};
        try {
            twoPass([&](TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(10.0);
                    return;
                }
                gdal::BlockProgress progress{block, 10.0, "warping"};
                progress.run([&]() -> CPLErr {
                    progress.function()(0.5, nullptr, progress.argument());
                    thread_ending::endThisThread(ending);
                });
                ADD_FAILURE() << "run() returned as if the call had completed";
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error &error) {
            EXPECT_NE(std::string(error.what()).find("ended inside it"), std::string::npos) << error.what();
        }
        EXPECT_GE(notifications, 2) << "the start and the end";
    }
}

} // namespace
