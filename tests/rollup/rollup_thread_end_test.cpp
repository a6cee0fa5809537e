// SPDX-License-Identifier: MIT
// A part's thread ends inside the part's work: pthread_exit, or a
// cancellation point reached once the thread was cancelled. glibc unwinds
// the thread's stack by force; the part must let the unwind pass, count as
// ended, stop its siblings, and the owner's wait must throw a clear Error.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#    include <pthread.h>

#    include <array>
#    include <atomic>
#    include <cstring>
#    include <string>
#    include <thread>
#    include <vector>

#    include "rollup_support.hpp"
#    include "thread_ending.hpp"

namespace {

using namespace rollup;

using thread_ending::Ending;
using thread_ending::endThisThread;
// Where the thread ends relative to tracked work: with no tracked block open around it, inside a
// two-pass block between two reports, or inside the block that run() itself passes to its
// callable.
enum class Where { plainWork, betweenReports, insideTwoPassWork };

struct EndCase {
    const char *name;
    Ending ending;
    Where where;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the struct's raw bytes.
void PrintTo(const EndCase &c, std::ostream *out) { *out << c.name; }

// Shared by the test and the raw pthread. The test fills in `c` and `part` before pthread_create
// and reads the flags only after pthread_join; the object lives outside the owner's operation, so
// it outlasts both the thread and the Error that wait() throws.
struct EndingWorker {
    Part part;
    EndCase c;
    PartLog log;
    std::atomic<bool> runReturned{false};
    std::atomic<bool> unwoundPastRun{false};
};

void *endingWorkerMain(void *argument) {
    auto &worker = *static_cast<EndingWorker *>(argument);
    // Runs as the unwind leaves run(): the unwind went through it.
    struct Unwound {
        EndingWorker &worker;
        // Also runs on a normal return, so this flag proves an unwind only together with
        // runReturned still being false.
        ~Unwound() { worker.unwoundPastRun = true; }
    } unwound{worker};
    const Ending ending = worker.c.ending;
    switch (worker.c.where) {
    case Where::plainWork:
        worker.part.run([&] { endThisThread(ending); });
        break;
    case Where::betweenReports:
        worker.part.run([&] {
            countUnits(100, worker.log, [&](int unit) {
                // The callback runs ahead of report 40, so reports 0 to 39 have returned by then.
                // The handler in countUnits catches only Error, so the forced unwind passes it and
                // `thrown` stays empty.
                if (unit == 40) endThisThread(ending);
            });
        });
        break;
    case Where::insideTwoPassWork:
        worker.part.run([&](TrackerScope &block) {
            // Leaving the estimate pass early makes the thread end in the work pass.
            if (block.estimateOnly()) return;
            endThisThread(ending);
        });
        break;
    }
    worker.runReturned = true;
    return nullptr;
}

class RollUpThreadEnd : public testing::TestWithParam<EndCase> {};

TEST_P(RollUpThreadEnd, ThePartCountsAsEndedAndTheWaitThrowsAClearError) {
    constexpr int kSiblings = 4;
    Client client;
    EndingWorker ending;
    ending.c = GetParam();
    std::array<PartLog, kSiblings> siblings;
    std::atomic<int> siblingsStarted{0};
    try {
        underClient(client, 10.0, [&](TrackerScope &block) {
            RollUp rollUp{block, 10.0};
            std::vector<std::thread> workers;
            // Declared after rollUp and workers, so destroyed before them: when wait() throws, the
            // siblings are joined while both still exist. Destroying a joinable std::thread would
            // terminate the process.
            JoinAll join{workers};
            // Siblings report until the stop reaches them.
            for (int i = 0; i < kSiblings; ++i)
                workers.emplace_back([&, i, part = rollUp.part(1.0)]() mutable {
                    part.run([&] {
                        // 100000 reports with at least 20 microseconds before each take two
                        // seconds or more, so the siblings are still reporting when the other
                        // thread ends.
                        countUnits(100000, siblings[i], [&](int unit) {
                            if (unit == 0) ++siblingsStarted;
                            std::this_thread::sleep_for(std::chrono::microseconds(20));
                        });
                    });
                });
            // Unit 0 comes only in the work pass, so past this loop each sibling is inside its
            // work and the stop must surface in one of its reports.
            while (siblingsStarted.load() < kSiblings)
                std::this_thread::yield();
            ending.part = rollUp.part(1.0);
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, nullptr, &endingWorkerMain, &ending), 0);
            // Once joined, the thread has finished unwinding, so wait() meets a part that has
            // already ended and the flags are final.
            ASSERT_EQ(pthread_join(thread, nullptr), 0);
            rollUp.wait();
        });
        FAIL() << "the wait did not throw";
    } catch (const Error &error) {
        EXPECT_EQ(error.status(), kStatusPartThreadEnded);
        EXPECT_NE(std::string(error.what()).find("thread ended"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(ending.runReturned.load()) << "run() returned on a thread that was ending";
    EXPECT_TRUE(ending.unwoundPastRun.load()) << "the unwind did not pass through run()";
    for (int i = 0; i < kSiblings; ++i) {
        SCOPED_TRACE(i);
        // Only an Error out of a sibling's own operation sets `thrown`. Reading the logs needs no
        // lock, as JoinAll joined their writers before the Error got here.
        EXPECT_EQ(siblings[i].thrown, kStatusPartThreadEnded);
        EXPECT_LT(siblings[i].reports, 100000);
    }
    ASSERT_FALSE(client.values.empty());
    // Even a failed operation ends the client's sequence with 1.0.
    EXPECT_EQ(client.values.back(), 1.0f);
}

// The process works on: a roll-up after the ended thread runs to its end.
TEST_P(RollUpThreadEnd, TheNextRollUpRunsAsUsual) {
    EndingWorker ending;
    ending.c = GetParam();
    Client first;
    EXPECT_THROW(underClient(first, 1.0,
                             [&](TrackerScope &block) {
                                 RollUp rollUp{block, 1.0};
                                 // The only part, with no siblings to stop, so the Error can come
                                 // only from the ended thread.
                                 ending.part = rollUp.part(1.0);
                                 pthread_t thread;
                                 ASSERT_EQ(pthread_create(&thread, nullptr, &endingWorkerMain, &ending), 0);
                                 ASSERT_EQ(pthread_join(thread, nullptr), 0);
                                 rollUp.wait();
                             }),
                 Error);
    Client second;
    PartLog log;
    underClient(second, 4.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 4.0};
        std::thread([&, part = rollUp.part(1.0)]() mutable { part.run([&] { countUnits(50, log); }); }).join();
        rollUp.wait();
    });
    expectOneSequence(second.values);
    // The part counts 50 units on its worker's tracker, while the owner's total lands on exactly
    // the roll-up's 4.0.
    EXPECT_EQ(second.tracker->workDone, 4.0);
    EXPECT_EQ(log.done, 50.0);
}

// Both endings crossed with the three places; the names become test name suffixes, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RollUpThreadEnd,
                         testing::Values(EndCase{"exit_in_plain_work", Ending::exitCall, Where::plainWork},
                                         EndCase{"cancel_in_plain_work", Ending::cancellation, Where::plainWork},
                                         EndCase{"exit_between_reports", Ending::exitCall, Where::betweenReports},
                                         EndCase{"cancel_between_reports", Ending::cancellation,
                                                 Where::betweenReports},
                                         EndCase{"exit_in_two_pass_work", Ending::exitCall, Where::insideTwoPassWork},
                                         EndCase{"cancel_in_two_pass_work", Ending::cancellation,
                                                 Where::insideTwoPassWork}),
                         [](const testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

} // namespace

#endif // !_WIN32
