// SPDX-License-Identifier: MIT
// Zero and positive statuses of the system layer in every call that looks
// the thread's tracker up. A lookup takes the status of the slot read as the
// cleanup runner leaves it; the key allocation's own success is overwritten
// by the read. The query for the extra estimate pass, and the reset of a
// thread without a tracker, return that status; the other queries and the
// block entries return 0 past a successful lookup; a constructEnter returns
// what its own runner leaves; the reset of a thread with a tracker returns
// the status of the buffer's release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "../support/progress_probe.hpp"
#include "orbsys.h"
#include "orbsys_double.hpp"

namespace osys_double {
void PrintTo(Fn fn, std::ostream *os) { *os << name(fn); }
} // namespace osys_double

namespace {

using osys_double::Fn;

// One distinct positive status per system-layer function, so that a result
// says whose status it is.
constexpr int32_t kAllocKey = 5;
constexpr int32_t kReadSlot = 7;
constexpr int32_t kRunner = 9;
constexpr int32_t kRelease = 3;
constexpr int32_t kWriteSlot = 11;

int32_t positiveOf(Fn fn) {
    switch (fn) {
    case Fn::threadLocalAlloc: return kAllocKey;
    case Fn::getValue: return kReadSlot;
    case Fn::cleanup: return kRunner;
    case Fn::free: return kRelease;
    case Fn::setValue: return kWriteSlot;
    default: return 0;
    }
}

struct Subject {
    int32_t flag = -1;
    ostd_progressTrackerBlock general{};
    ostd_progressTrackerEstimateBlock estimate{};
    ostd_progressTrackerModeBlock mode{};
    ostd_progressCallbackBlock client{};
    ostd_progressCallback callback = probe::recordingCallback(1, 2, nullptr);
};

// What a call returns when one function of the system layer succeeds with
// its positive status, on a thread with a tracker and on one without.
struct Returns {
    int32_t allocKey, readSlot, runner, release, writeSlot;

    int32_t when(Fn fn) const {
        switch (fn) {
        case Fn::threadLocalAlloc: return allocKey;
        case Fn::getValue: return readSlot;
        case Fn::cleanup: return runner;
        case Fn::free: return release;
        case Fn::setValue: return writeSlot;
        default: return -1;
        }
    }
};

struct Case {
    const char *name;
    int32_t (*run)(Subject &);
    void (*finish)(Subject &);
    Returns withTracker;
    Returns withoutTracker;
    int32_t flagWithTracker; // -1: the call writes no flag
    int32_t flagWithoutTracker;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void nothing(Subject &) {}
void exitGeneral(Subject &s) { ostd_progressTrackerBlock_destruct(&s.general); }
void exitEstimate(Subject &s) { ostd_progressTrackerEstimateBlock_destruct(&s.estimate); }
void exitMode(Subject &s) { ostd_progressTrackerModeBlock_destruct(&s.mode); }
void exitClient(Subject &s) { ostd_progressCallbackBlock_destruct(&s.client); }

constexpr Returns kZero{0, 0, 0, 0, 0};
constexpr Returns kLookupsStatus{0, kReadSlot, kRunner, 0, 0};
constexpr Returns kOwnRunner{0, 0, kRunner, 0, 0};

const Case kCases[] = {
    {"needExtraEstimate", [](Subject &s) { return ostd_progressGetThreadNeedExtraEstimate(&s.flag); }, nothing,
     kLookupsStatus, kLookupsStatus, 1, 0},
    {"doEstimateOnly", [](Subject &s) { return ostd_progressGetThreadDoEstimateOnly(&s.flag); }, nothing, kZero,
     kZero, 0, 0},
    {"resetThread", [](Subject &) { return ostd_progressResetThread(); }, nothing, Returns{0, 0, 0, kRelease, 0},
     kLookupsStatus, -1, -1},
    {"trackerBlockEnter", [](Subject &s) { return ostd_progressTrackerBlock_enter(&s.general, 1.0, &s.flag); },
     exitGeneral, kZero, kZero, 0, 0},
    {"trackerBlockEnterMode",
     [](Subject &s) { return ostd_progressTrackerBlock_enterMode(&s.general, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, &s.flag); },
     exitGeneral, kZero, kZero, 1, 0},
    {"estimateBlockEnter", [](Subject &s) { return ostd_progressTrackerEstimateBlock_enter(&s.estimate); },
     exitEstimate, kZero, kZero, -1, -1},
    {"modeBlockEnter", [](Subject &s) { return ostd_progressTrackerModeBlock_enter(&s.mode, OSTD_PROGRESS_MODE_NONE); },
     exitMode, kZero, kZero, -1, -1},
    {"trackerBlockConstructEnter",
     [](Subject &s) { return ostd_progressTrackerBlock_constructEnter(&s.general, 1.0, &s.flag); }, exitGeneral,
     kOwnRunner, kOwnRunner, 0, 0},
    {"trackerBlockConstructEnterMode",
     [](Subject &s) {
         return ostd_progressTrackerBlock_constructEnterMode(&s.general, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, &s.flag);
     },
     exitGeneral, kOwnRunner, kOwnRunner, 1, 0},
    {"estimateBlockConstructEnter",
     [](Subject &s) { return ostd_progressTrackerEstimateBlock_constructEnter(&s.estimate); }, exitEstimate,
     kOwnRunner, kOwnRunner, -1, -1},
    {"modeBlockConstructEnter",
     [](Subject &s) { return ostd_progressTrackerModeBlock_constructEnter(&s.mode, OSTD_PROGRESS_MODE_WORK); },
     exitMode, kOwnRunner, kOwnRunner, -1, -1},
    // Without a tracker the entry makes one and hands it to the slot.
    {"callbackBlockEnter", [](Subject &s) { return ostd_progressCallbackBlock_enter(&s.client, &s.callback); },
     exitClient, kZero, kZero, -1, -1},
    {"callbackBlockConstructEnter",
     [](Subject &s) { return ostd_progressCallbackBlock_constructEnter(&s.client, &s.callback); }, exitClient,
     kOwnRunner, kOwnRunner, -1, -1},
};

class LookupStatus : public ::testing::TestWithParam<std::tuple<Fn, Case>> {};

void expectCall(const Case &c, Fn succeeding, bool withTracker) {
    Subject subject;
    osys_double::reset();
    osys_double::succeedWith(succeeding, positiveOf(succeeding));
    const int32_t returned = c.run(subject);
    osys_double::reset();
    EXPECT_EQ(returned, (withTracker ? c.withTracker : c.withoutTracker).when(succeeding));
    const int32_t flag = withTracker ? c.flagWithTracker : c.flagWithoutTracker;
    if (flag >= 0) {
        EXPECT_EQ(subject.flag, flag);
    }
    c.finish(subject);
}

TEST_P(LookupStatus, WithATracker) {
    const Fn succeeding = std::get<0>(GetParam());
    const Case &c = std::get<1>(GetParam());
    probe::onFreshThread([&] {
        probe::Client client; // work mode, no block entered: the extra estimate is due
        ASSERT_EQ(client.entered, 0);
        expectCall(c, succeeding, true);
    });
}

TEST_P(LookupStatus, WithoutATracker) {
    const Fn succeeding = std::get<0>(GetParam());
    const Case &c = std::get<1>(GetParam());
    probe::onFreshThread([&] { expectCall(c, succeeding, false); });
}

INSTANTIATE_TEST_SUITE_P(Calls, LookupStatus,
                         ::testing::Combine(::testing::Values(Fn::threadLocalAlloc, Fn::getValue, Fn::cleanup,
                                                              Fn::free, Fn::setValue),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto &info) {
                             return std::string(osys_double::name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The status itself, not merely its sign, whatever positive value it has.
TEST(LookupStatus, TheExtraEstimateQueryKeepsEveryValue) {
    probe::onFreshThread([] {
        probe::Client client;
        for (const int32_t status : {1, 2, 0x7fffffff}) {
            int32_t needed = -1;
            osys_double::reset();
            osys_double::succeedWith(Fn::getValue, status);
            EXPECT_EQ(ostd_progressGetThreadNeedExtraEstimate(&needed), status);
            EXPECT_EQ(needed, 1);
        }
        osys_double::reset();
    });
}

} // namespace
