// SPDX-License-Identifier: MIT
// What each call asks of the system layer, counted by the double. Reports,
// exits and enterModeBlock are the hot path: no call at all (no lookup, no
// allocation, no cleanup run). An entry or query makes one lookup and runs
// its cleanup list once, also when it is empty; a constructEnter adds its
// own list.
#include <gtest/gtest.h>

#include <string>

#include "../support/progress_probe.hpp"
#include "orbsys_double.hpp"

namespace {

using osys_double::Fn;

// Holds the blocks the rows work on plus `flag`, the out parameter of the queries and entries.
// Rows enter what they need; the struct is zeroed before `prepare` runs.
struct Blocks {
    ostd_progressTrackerBlock general;
    ostd_progressTrackerEstimateBlock estimate;
    ostd_progressTrackerModeBlock mode;
    ostd_progressCallbackBlock client;
    int32_t flag;
};

struct Expected {
    int64_t lookups;  // key allocation and slot read, each
    int64_t cleanups; // runs of a cleanup list
    int64_t frees;    // only a reset and a callback block's entry release the level buffer
};

struct Counted {
    const char *name;
    void (*prepare)(Blocks &);
    // Its status must not be negative. A row that needs steps of its own can reset the double
    // again inside `call`, which drops those steps from the counts.
    int32_t (*call)(Blocks &);
    Expected expected;
};

void PrintTo(const Counted &c, std::ostream *os) { *os << c.name; }

void constructAll(Blocks &b) {
    ostd_progressTrackerBlock_construct(&b.general);
    ostd_progressTrackerEstimateBlock_construct(&b.estimate);
    ostd_progressTrackerModeBlock_construct(&b.mode);
    ostd_progressCallbackBlock_construct(&b.client);
}
// Nests mode, estimate and general in that order, so rows that test an outer block have to exit
// the inner ones first.
void enterAll(Blocks &b) {
    ASSERT_EQ(ostd_progressTrackerModeBlock_constructEnter(&b.mode, OSTD_PROGRESS_MODE_WORK), 0);
    ASSERT_EQ(ostd_progressTrackerEstimateBlock_constructEnter(&b.estimate), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnterMode(&b.general, 1.0, OSTD_PROGRESS_MODE_WORK, nullptr), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportEstimate(&b.general, 10.0), 0);
}
// An estimate of 10.0 sets the scale for the report rows: 5.0 is half of the level, while 0.01 is
// a thousandth of it. Sent or kept back, a report may not reach the system layer.
void workPass(Blocks &b) {
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&b.general, 1.0, nullptr), 0);
    ASSERT_EQ(ostd_progressTrackerBlock_reportEstimate(&b.general, 10.0), 0);
}

constexpr Expected kNone{0, 0, 0};
constexpr Expected kLookup{1, 1, 0};
// The second cleanup run is the constructEnter's own list, on top of the one inside the entry it
// makes.
constexpr Expected kConstructLookup{1, 2, 0};
constexpr Expected kLookupRelease{1, 1, 1};

const Counted kCounted[] = {
    {"reportWorkSent", workPass, [](Blocks &b) { return ostd_progressTrackerBlock_reportWork(&b.general, 5.0); },
     kNone},
    {"reportWorkKept", workPass, [](Blocks &b) { return ostd_progressTrackerBlock_reportWork(&b.general, 0.01); },
     kNone},
    {"reportEstimate", workPass, [](Blocks &b) { return ostd_progressTrackerBlock_reportEstimate(&b.general, 5.0); },
     kNone},
    {"trackerBlockExitWithEnd", workPass, [](Blocks &b) { return ostd_progressTrackerBlock_exit(&b.general); }, kNone},
    {"trackerBlockDestruct", enterAll, [](Blocks &b) { return ostd_progressTrackerBlock_destruct(&b.general); }, kNone},
    {"estimateBlockExit", enterAll,
     [](Blocks &b) {
         // The general block is inside the estimate block and has to go first; the reset then
         // discards its calls, leaving the estimate block's exit alone in the counts.
         ostd_progressTrackerBlock_exit(&b.general);
         osys_double::reset();
         return ostd_progressTrackerEstimateBlock_exit(&b.estimate);
     },
     kNone},
    {"modeBlockDestruct", enterAll,
     [](Blocks &b) {
         // Two inner blocks this time, left in the reverse order of `enterAll` before the counters
         // restart.
         ostd_progressTrackerBlock_exit(&b.general);
         ostd_progressTrackerEstimateBlock_exit(&b.estimate);
         osys_double::reset();
         return ostd_progressTrackerModeBlock_destruct(&b.mode);
     },
     kNone},
    {"enterModeBlock", enterAll,
     [](Blocks &b) {
         // There is no reset between the entry and the exit of `inner`, so the zeros cover both
         // calls. No lookup is needed because the tracker comes from the entered `b.mode`.
         ostd_progressTrackerBlock inner;
         ostd_progressTrackerBlock_construct(&inner);
         const int32_t status = ostd_progressTrackerBlock_enterModeBlock(&inner, 1.0, &b.mode, nullptr);
         ostd_progressTrackerBlock_exit(&inner);
         return status;
     },
     kNone},
    {"trackerBlockEnter", constructAll,
     [](Blocks &b) { return ostd_progressTrackerBlock_enter(&b.general, 1.0, &b.flag); }, kLookup},
    {"trackerBlockEnterMode", constructAll,
     [](Blocks &b) { return ostd_progressTrackerBlock_enterMode(&b.general, 1.0, 1, &b.flag); }, kLookup},
    {"estimateBlockEnter", constructAll, [](Blocks &b) { return ostd_progressTrackerEstimateBlock_enter(&b.estimate); },
     kLookup},
    {"modeBlockEnter", constructAll, [](Blocks &b) { return ostd_progressTrackerModeBlock_enter(&b.mode, 0); },
     kLookup},
    {"doEstimateOnly", constructAll, [](Blocks &b) { return ostd_progressGetThreadDoEstimateOnly(&b.flag); }, kLookup},
    {"needExtraEstimate", constructAll, [](Blocks &b) { return ostd_progressGetThreadNeedExtraEstimate(&b.flag); },
     kLookup},
    {"resetThread", constructAll, [](Blocks &) { return ostd_progressResetThread(); }, kLookupRelease},
    {"trackerBlockConstructEnter", constructAll,
     [](Blocks &b) { return ostd_progressTrackerBlock_constructEnter(&b.general, 1.0, &b.flag); }, kConstructLookup},
    {"trackerBlockConstructEnterModeBlock", enterAll,
     [](Blocks &b) {
         // The tracker again comes from `b.mode`, hence 0 lookups; the 1 is the constructEnter's
         // own cleanup list, and the exit adds nothing to it.
         ostd_progressTrackerBlock inner;
         const int32_t status = ostd_progressTrackerBlock_constructEnterModeBlock(&inner, 1.0, &b.mode, nullptr);
         ostd_progressTrackerBlock_exit(&inner);
         return status;
     },
     Expected{0, 1, 0}},
    {"callbackBlockEnterExisting", constructAll,
     [](Blocks &b) { return ostd_progressCallbackBlock_enter(&b.client, nullptr); }, kLookupRelease},
    {"callbackBlockExit", constructAll,
     [](Blocks &b) {
         // The entry costs a lookup and a release, as the row above expects; the reset removes
         // them before the exit is counted.
         ostd_progressCallbackBlock_enter(&b.client, nullptr);
         osys_double::reset();
         return ostd_progressCallbackBlock_exit(&b.client);
     },
     kNone},
};

class SystemCalls : public ::testing::TestWithParam<Counted> {};

TEST_P(SystemCalls, AsManyAsTheCallNeeds) {
    const Counted &c = GetParam();
    probe::onFreshThread([&] {
        // Gives the thread its tracker before counting starts. On a thread without one, a lookup
        // would have to create it, and the zeros for alloc, clone and setValue below could not
        // hold.
        probe::Client client;
        Blocks blocks{};
        c.prepare(blocks);
        osys_double::reset();
        EXPECT_GE(c.call(blocks), 0);
        // A lookup is one call to each function, so both counters are held against the same
        // number.
        EXPECT_EQ(osys_double::calls(Fn::threadLocalAlloc), c.expected.lookups);
        EXPECT_EQ(osys_double::calls(Fn::getValue), c.expected.lookups);
        EXPECT_EQ(osys_double::calls(Fn::cleanup), c.expected.cleanups);
        EXPECT_EQ(osys_double::calls(Fn::alloc), 0);
        EXPECT_EQ(osys_double::calls(Fn::clone), 0);
        EXPECT_EQ(osys_double::calls(Fn::setValue), 0);
        EXPECT_EQ(osys_double::calls(Fn::free), c.expected.frees);
    });
}

INSTANTIATE_TEST_SUITE_P(Calls, SystemCalls, ::testing::ValuesIn(kCounted),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
