// SPDX-License-Identifier: MIT
// A thread ends inside the client's callback: cancelled at a cancellation
// point the callback reaches, or by pthread_exit from the callback. glibc runs
// both as a forced unwind through every frame between the callback and the
// thread's start, the library's among them. The unwind must pass, the
// thread's tracker must go at its end, and the process must work on. On
// Windows the thread calls ExitThread, which unwinds nothing; the tracker
// must go all the same.
// One case per notification and per call that sends it, among them the end
// notification of a failed constructEnter, sent from the system layer's
// cleanup runner, and a callback of the C++ layer under its scopes.
#include <gtest/gtest.h>

#if defined(_WIN32)
#    define WIN32_LEAN_AND_MEAN
#    include <windows.h>
#else
#    include <pthread.h>
#    include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "loaded_library.hpp"
#include "ostd/progress/core.hpp"

namespace {

enum class Ending { cancel, exit };

// The call whose notification ends the thread.
enum class Call {
    enterStart,
    constructEnterStart,
    modeBlockStart,
    reportWork,
    reportEstimate,
    exitEnd,
    destructEnd,
    modeBlockEnd,
    failedEntryUndoEnd,
    cppScopeReport,
};

struct Case {
    const char *name;
    Call call;
    Ending ending;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// What a thread that ended by exiting hands back.
#if defined(_WIN32)
constexpr DWORD kExitValue = 0x5eed;
#else
char g_exitMarker;
void *const kExitValue = &g_exitMarker;
#endif

// What the callback needs: when to end the thread, how, and whom to tell.
struct Trigger {
    explicit Trigger(Ending how) : ending(how) {}
    Ending ending;
    bool armed = false;               // the next notification ends the thread
    bool failStart = false;           // the start notification fails and arms
    std::atomic<bool> reached{false}; // the callback is about to end the thread
};

[[noreturn]] void endThread(Trigger &trigger) {
    trigger.armed = false; // scopes that exit on the way out notify again
    trigger.reached = true;
#if defined(_WIN32)
    ExitThread(kExitValue);
#else
    if (trigger.ending == Ending::exit) pthread_exit(kExitValue);
    for (;;)
        pause(); // a cancellation point
#endif
}

int32_t OSTD_CALL onProgress(ostd_progress *progress) {
    auto &trigger = *static_cast<Trigger *>(progress->params.userPointer);
    if (trigger.failStart) {
        trigger.failStart = false;
        trigger.armed = true;
        return -1;
    }
    if (trigger.armed) endThread(trigger);
    return 0;
}

// The operation under a client, up to the call that ends the thread. It
// returns only when the thread did not end.
void runUntilEnded(Trigger &trigger, Call call) {
    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = onProgress;
    callback.params.userPointer = &trigger;
    ostd_progressCallbackBlock client;
    ostd_progressCallbackBlock_constructEnter(&client, &callback);
    ostd_progressTrackerBlock block;
    ostd_progressTrackerModeBlock modeBlock;
    switch (call) {
    case Call::enterStart:
        ostd_progressTrackerBlock_construct(&block);
        trigger.armed = true;
        ostd_progressTrackerBlock_enter(&block, 1.0, nullptr);
        break;
    case Call::constructEnterStart:
        trigger.armed = true;
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        break;
    case Call::modeBlockStart:
        trigger.armed = true;
        ostd_progressTrackerModeBlock_constructEnter(&modeBlock, OSTD_PROGRESS_MODE_WORK);
        break;
    case Call::reportWork:
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        ostd_progressTrackerBlock_reportEstimate(&block, 10.0);
        trigger.armed = true;
        ostd_progressTrackerBlock_reportWork(&block, 5.0);
        break;
    case Call::reportEstimate:
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        ostd_progressTrackerBlock_reportEstimate(&block, 10.0);
        ostd_progressTrackerBlock_reportWork(&block, 5.0);
        trigger.armed = true;
        ostd_progressTrackerBlock_reportEstimate(&block, 10.0); // the fraction drops to 0.25
        break;
    case Call::exitEnd:
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        trigger.armed = true;
        ostd_progressTrackerBlock_exit(&block);
        break;
    case Call::destructEnd:
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        trigger.armed = true;
        ostd_progressTrackerBlock_destruct(&block);
        break;
    case Call::modeBlockEnd:
        ostd_progressTrackerModeBlock_constructEnter(&modeBlock, OSTD_PROGRESS_MODE_WORK);
        trigger.armed = true;
        ostd_progressTrackerModeBlock_exit(&modeBlock);
        break;
    case Call::failedEntryUndoEnd:
        trigger.failStart = true;
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr);
        break;
    case Call::cppScopeReport: {
        namespace progress = ostd::progress;
        progress::Callback bar{[&](float) {
            if (trigger.armed) endThread(trigger);
        }};
        progress::CallbackScope listening{bar};
        progress::TrackerScope scope;
        scope.reportEstimate(10.0);
        trigger.armed = true;
        scope.reportWork(5.0);
        break;
    }
    }
}

using Job = std::pair<Trigger *, Call>;

#if defined(_WIN32)
DWORD WINAPI threadMain(void *opaque) {
    auto &[trigger, call] = *static_cast<Job *>(opaque);
    runUntilEnded(*trigger, call);
    return 0; // the callback did not end the thread
}

// Runs the case on a new thread; false with a message when the thread did not
// end the way the case says.
testing::AssertionResult runCase(const Case &c) {
    Trigger trigger(c.ending);
    Job job{&trigger, c.call};
    HANDLE thread = CreateThread(nullptr, 0, threadMain, &job, 0, nullptr);
    if (thread == nullptr) return testing::AssertionFailure() << "no thread";
    WaitForSingleObject(thread, INFINITE);
    DWORD result = 0;
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    if (result != kExitValue) return testing::AssertionFailure() << "the thread returned " << result;
    return testing::AssertionSuccess();
}
#else
void *threadMain(void *opaque) {
    auto &[trigger, call] = *static_cast<Job *>(opaque);
    runUntilEnded(*trigger, call);
    return nullptr; // the callback did not end the thread
}

testing::AssertionResult runCase(const Case &c) {
    Trigger trigger(c.ending);
    Job job{&trigger, c.call};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, threadMain, &job) != 0) return testing::AssertionFailure() << "no thread";
    if (c.ending == Ending::cancel) {
        while (!trigger.reached.load())
            std::this_thread::yield();
        pthread_cancel(thread);
    }
    void *result = nullptr;
    pthread_join(thread, &result);
    void *const expected = c.ending == Ending::cancel ? PTHREAD_CANCELED : kExitValue;
    if (result != expected) return testing::AssertionFailure() << "the thread returned " << result;
    return testing::AssertionSuccess();
}
#endif

class ForcedUnwind : public testing::TestWithParam<Case> {};

TEST_P(ForcedUnwind, PassesTheLibraryAndReleasesTheTracker) {
    const Case &c = GetParam();
    ASSERT_TRUE(runCase(c)); // the key and the platform's thread cache settle
    const std::size_t heapBefore = host::heapInUse();
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(runCase(c));
    const std::size_t heapAfter = host::heapInUse();
    // A tracker and its slot record are 192 bytes.
    EXPECT_LE(heapAfter, heapBefore + 128) << "heap in use grew from " << heapBefore << " to " << heapAfter;

    host::ProgressApi api{ostd_progressCallback_construct,          ostd_progressCallbackBlock_constructEnter,
                          ostd_progressCallbackBlock_destruct,      ostd_progressTrackerBlock_constructEnter,
                          ostd_progressTrackerBlock_reportEstimate, ostd_progressTrackerBlock_reportWork,
                          ostd_progressTrackerBlock_destruct};
    EXPECT_TRUE(host::isCompleteRun(host::runOperation(api, 4), 4));
    EXPECT_TRUE(host::isCompleteRun(host::runOperationOnThread(api, 4), 4));
}

const Case kCases[] = {
#if !defined(_WIN32)
    {"CancelAtEnterStart", Call::enterStart, Ending::cancel},
    {"CancelAtConstructEnterStart", Call::constructEnterStart, Ending::cancel},
    {"CancelAtModeBlockStart", Call::modeBlockStart, Ending::cancel},
    {"CancelAtReportWork", Call::reportWork, Ending::cancel},
    {"CancelAtReportEstimate", Call::reportEstimate, Ending::cancel},
    {"CancelAtExitEnd", Call::exitEnd, Ending::cancel},
    {"CancelAtDestructEnd", Call::destructEnd, Ending::cancel},
    {"CancelAtModeBlockEnd", Call::modeBlockEnd, Ending::cancel},
    {"CancelAtFailedEntryUndoEnd", Call::failedEntryUndoEnd, Ending::cancel},
    {"CancelInCppScopes", Call::cppScopeReport, Ending::cancel},
#endif
    {"ExitAtEnterStart", Call::enterStart, Ending::exit},
    {"ExitAtConstructEnterStart", Call::constructEnterStart, Ending::exit},
    {"ExitAtModeBlockStart", Call::modeBlockStart, Ending::exit},
    {"ExitAtReportWork", Call::reportWork, Ending::exit},
    {"ExitAtReportEstimate", Call::reportEstimate, Ending::exit},
    {"ExitAtExitEnd", Call::exitEnd, Ending::exit},
    {"ExitAtDestructEnd", Call::destructEnd, Ending::exit},
    {"ExitAtModeBlockEnd", Call::modeBlockEnd, Ending::exit},
    {"ExitAtFailedEntryUndoEnd", Call::failedEntryUndoEnd, Ending::exit},
    {"ExitInCppScopes", Call::cppScopeReport, Ending::exit},
};

INSTANTIATE_TEST_SUITE_P(Host, ForcedUnwind, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
