// SPDX-License-Identifier: MIT
// Failures in the calls that act on the calling thread's tracker. A failing
// thread lookup (key allocation or slot read) in every call that looks the
// tracker up: the system layer's status comes back unchanged, nothing is
// written, nothing leaks, and the same call succeeds afterwards. A failing
// release of the level buffer in the thread reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "../support/progress_probe.hpp"
#include "orbsys.h"
#include "orbsys_double.hpp"

namespace osys_double {
// Placed in the namespace of `Fn`, because GoogleTest finds PrintTo through the argument's
// namespace; in the unnamed namespace below it would not be found.
void PrintTo(Fn fn, std::ostream *os) { *os << name(fn); }
} // namespace osys_double

namespace {

using osys_double::Fn;
using probe::Client;
using probe::onFreshThread;

constexpr int32_t kInjected = -1234;

// The memory that the calls in the table may write, in one object, so a single byte comparison
// covers blocks, flag and callback.
struct Subject {
    int32_t flag;
    ostd_progressTrackerBlock general;
    ostd_progressTrackerEstimateBlock estimate;
    ostd_progressTrackerModeBlock mode;
    ostd_progressCallbackBlock client;
    ostd_progressCallback callback;
};

struct LookupCall {
    const char *name;
    int32_t (*run)(Subject &);
    // Null also selects the stricter check: such a call must leave the whole subject unchanged
    // byte for byte when its lookup fails.
    int32_t (*entered)(const Subject &); // constructEnter calls: the block they leave; else null
    void (*finish)(Subject &);           // undoes the successful retry
};

void PrintTo(const LookupCall &c, std::ostream *os) { *os << c.name; }

void nothing(Subject &) {}
void exitGeneral(Subject &s) { ostd_progressTrackerBlock_destruct(&s.general); }
void exitEstimate(Subject &s) { ostd_progressTrackerEstimateBlock_destruct(&s.estimate); }
void exitMode(Subject &s) { ostd_progressTrackerModeBlock_destruct(&s.mode); }
void exitClient(Subject &s) { ostd_progressCallbackBlock_destruct(&s.client); }
int32_t generalEntered(const Subject &s) { return s.general.entered; }
int32_t estimateEntered(const Subject &s) { return s.estimate.entered; }
int32_t modeEntered(const Subject &s) { return s.mode.entered; }
int32_t clientEntered(const Subject &s) { return s.client.entered; }

// The plain enter rows run on a block that was filled with a byte pattern and not constructed, so
// their success on the retry may not depend on earlier contents.
const LookupCall kLookupCalls[] = {
    {"doEstimateOnly", [](Subject &s) { return ostd_progressGetThreadDoEstimateOnly(&s.flag); }, nullptr, nothing},
    {"needExtraEstimate", [](Subject &s) { return ostd_progressGetThreadNeedExtraEstimate(&s.flag); }, nullptr,
     nothing},
    {"resetThread", [](Subject &) { return ostd_progressResetThread(); }, nullptr, nothing},
    {"trackerBlockEnter", [](Subject &s) { return ostd_progressTrackerBlock_enter(&s.general, 1.0, &s.flag); }, nullptr,
     exitGeneral},
    {"trackerBlockEnterMode",
     [](Subject &s) { return ostd_progressTrackerBlock_enterMode(&s.general, 1.0, OSTD_PROGRESS_MODE_WORK, &s.flag); },
     nullptr, exitGeneral},
    {"trackerBlockConstructEnter",
     [](Subject &s) { return ostd_progressTrackerBlock_constructEnter(&s.general, 1.0, &s.flag); }, generalEntered,
     exitGeneral},
    {"trackerBlockConstructEnterMode",
     [](Subject &s) {
         return ostd_progressTrackerBlock_constructEnterMode(&s.general, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, &s.flag);
     },
     generalEntered, exitGeneral},
    {"estimateBlockEnter", [](Subject &s) { return ostd_progressTrackerEstimateBlock_enter(&s.estimate); }, nullptr,
     exitEstimate},
    {"estimateBlockConstructEnter",
     [](Subject &s) { return ostd_progressTrackerEstimateBlock_constructEnter(&s.estimate); }, estimateEntered,
     exitEstimate},
    {"modeBlockEnter", [](Subject &s) { return ostd_progressTrackerModeBlock_enter(&s.mode, OSTD_PROGRESS_MODE_WORK); },
     nullptr, exitMode},
    {"modeBlockConstructEnter",
     [](Subject &s) { return ostd_progressTrackerModeBlock_constructEnter(&s.mode, OSTD_PROGRESS_MODE_NONE); },
     modeEntered, exitMode},
    {"callbackBlockEnter", [](Subject &s) { return ostd_progressCallbackBlock_enter(&s.client, &s.callback); }, nullptr,
     exitClient},
    {"callbackBlockConstructEnter",
     [](Subject &s) { return ostd_progressCallbackBlock_constructEnter(&s.client, &s.callback); }, clientEntered,
     exitClient},
};

class LookupFault : public ::testing::TestWithParam<std::tuple<Fn, LookupCall>> {};

TEST_P(LookupFault, ReturnsTheStatusWritesNothingAndTheCallWorksAfterwards) {
    const Fn failing = std::get<0>(GetParam());
    const LookupCall &call = std::get<1>(GetParam());
    onFreshThread([&] {
        Client client; // the thread has a tracker, with totals to keep
        ostd_progressTracker &tracker = client.tracker();
        // Values that a thread reset would change, to 0.0 and -1.0, so an unwanted one shows in
        // the byte comparison.
        tracker.workDone = 3.0;
        tracker.progress.value = 0.25f;
        unsigned char trackerBefore[sizeof tracker];
        std::memcpy(trackerBefore, &tracker, sizeof tracker);
        Subject subject;
        // Fills the padding as well, which makes the byte comparison meaningful, and gives the
        // blocks nonzero contents, so that even writing a zero is noticed.
        std::memset(&subject, 0x5A, sizeof subject);
        subject.flag = 7;
        subject.callback = probe::recordingCallback(8, 9, nullptr);
        unsigned char subjectBefore[sizeof subject];
        std::memcpy(subjectBefore, &subject, sizeof subject);
        const int64_t live = osys_double::liveBlocks();

        // The reset comes first, so that the 1 counts from here and the next call of `failing` is
        // the one that fails.
        osys_double::reset();
        osys_double::failNth(failing, 1, kInjected);
        EXPECT_EQ(call.run(subject), kInjected);
        // Shows that the call really went through the failing function and the status did not come
        // from elsewhere.
        EXPECT_TRUE(osys_double::faultHit());
        EXPECT_EQ(std::memcmp(&tracker, trackerBefore, sizeof tracker), 0) << "the tracker changed";
        EXPECT_EQ(subject.flag, 7);
        // A constructEnter writes its block even when the lookup fails, so the bytes may differ
        // from the pattern. What counts is that `entered` reads 0 and a later destruct has nothing
        // to undo.
        if (call.entered != nullptr) {
            EXPECT_EQ(call.entered(subject), 0) << "a failed constructEnter leaves its block exited";
        } else {
            EXPECT_EQ(std::memcmp(&subject, subjectBefore, sizeof subject), 0) << "the block changed";
        }
        EXPECT_EQ(osys_double::liveBlocks(), live);
        // The lookup comes before the first notification, so a failed one stays unseen by the
        // client.
        EXPECT_TRUE(probe::t_recorder.seen.empty());

        // Clears the fault, then the call is repeated on the same subject. `finish` leaves the
        // block again, and the live count must be back at its start value.
        osys_double::reset();
        EXPECT_GE(call.run(subject), 0);
        call.finish(subject);
        EXPECT_EQ(osys_double::liveBlocks(), live);
    });
}

INSTANTIATE_TEST_SUITE_P(Calls, LookupFault,
                         ::testing::Combine(::testing::Values(Fn::threadLocalAlloc, Fn::getValue),
                                            ::testing::ValuesIn(kLookupCalls)),
                         [](const auto &info) {
                             return std::string(osys_double::name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The reset releases the level buffer last: when that fails the other fields
// are reset all the same and the buffer stays owned.
TEST(ResetFault, FieldsStayResetAndTheBufferStaysOwned) {
    onFreshThread([] {
        probe::Client client;
        ostd_progressTracker &tracker = client.tracker();
        tracker.workDone = 4.0;
        // Allocated through the system layer so that the double counts the buffer as a live block
        // and the reset can release it. `live` then includes it.
        ASSERT_EQ(osys_memory_alloc_internal(8, &tracker.levelBuffer), 0);
        const int64_t live = osys_double::liveBlocks();

        osys_double::reset();
        osys_double::failNth(Fn::free, 1, kInjected);
        EXPECT_EQ(ostd_progressResetThread(), kInjected);
        EXPECT_EQ(tracker.workDone, 0.0);
        // The reset value of the progress is -1.0, distinct from the 0.0 that a start sends.
        EXPECT_EQ(tracker.progress.value, -1.0f);
        // The pointer has to stay, as the next reset needs it to reach the buffer for another
        // release.
        EXPECT_NE(tracker.levelBuffer, nullptr);
        EXPECT_EQ(osys_double::liveBlocks(), live);

        // With the fault cleared, the second reset can release the buffer; its success takes the
        // live count down by exactly one.
        osys_double::reset();
        EXPECT_EQ(ostd_progressResetThread(), 0);
        EXPECT_EQ(tracker.levelBuffer, nullptr);
        EXPECT_EQ(osys_double::liveBlocks(), live - 1);
    });
}

} // namespace
