// SPDX-License-Identifier: MIT
// The UI client on one thread: what a poll shows after each notification,
// how each ending is told apart, what a stop request does, and the label
// path as it is kept (inert, cut whole characters).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/ui.hpp"
#include "counted_new.hpp" // g_allocations: a notification makes none

namespace {

using namespace ostd::progress;

// A two-pass operation of `steps` equal steps, each under a label of its own.
void steppedOperation(int steps, const std::vector<std::string> &labels) {
    twoPass("copy", [&](TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(steps);
            return;
        }
        for (int i = 0; i < steps; ++i) {
            LabelScope step{labels[static_cast<std::size_t>(i)]};
            block.reportWork(1.0);
        }
    });
}

std::vector<std::string> stepLabels(int steps) {
    std::vector<std::string> labels;
    for (int i = 0; i < steps; ++i)
        labels.push_back("file " + std::to_string(i));
    return labels;
}

TEST(UiClient, BeforeAnyNotificationAPollShowsIdleAndNothingNew) {
    UiClient ui;
    UiSnapshot shown;
    EXPECT_FALSE(ui.poll(shown));
    const UiSnapshot fresh = ui.poll();
    EXPECT_EQ(fresh.state(), UiState::idle);
    EXPECT_FALSE(fresh.ended());
    EXPECT_EQ(fresh.generation(), 0u);
    EXPECT_EQ(fresh.value(), 0.0f);
    EXPECT_TRUE(fresh.label().empty());
}

// Polled after every report on the worker's own thread, the client shows
// each notification as it came: the same values a recording client hears,
// the label of the step that made it, one generation each.
TEST(UiClient, ShowsEveryNotificationOfTheSequence) {
    constexpr int kSteps = 250;
    const std::vector<std::string> labels = stepLabels(kSteps);

    std::vector<float> heard;
    {
        Callback recorder{[&](float value) { heard.push_back(value); }};
        CallbackScope listening{recorder};
        steppedOperation(kSteps, labels);
    }
    ASSERT_GT(heard.size(), 50u);

    UiClient ui;
    std::vector<float> shownValues;
    std::vector<std::string> shownLabels;
    UiSnapshot shown;
    {
        Callback<UiClient &> callback{ui};
        CallbackScope listening{callback};
        twoPass("copy", [&](TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(kSteps);
                return;
            }
            if (ui.poll(shown)) { // the start notification
                shownValues.push_back(shown.value());
                shownLabels.emplace_back(shown.label());
                EXPECT_EQ(shown.state(), UiState::running);
            }
            for (int i = 0; i < kSteps; ++i) {
                LabelScope step{labels[static_cast<std::size_t>(i)]};
                block.reportWork(1.0);
                if (ui.poll(shown)) {
                    shownValues.push_back(shown.value());
                    shownLabels.emplace_back(shown.label());
                    EXPECT_EQ(shown.state(), UiState::running);
                    EXPECT_EQ(shown.innermostLabel(), labels[static_cast<std::size_t>(i)]);
                    EXPECT_LE(shown.value(), 0.9999f);
                }
            }
        });
    }
    ASSERT_TRUE(ui.poll(shown)); // the end
    shownValues.push_back(shown.value());
    shownLabels.emplace_back(shown.label());

    EXPECT_EQ(shownValues, heard);
    EXPECT_EQ(shown.generation(), heard.size());
    EXPECT_EQ(shown.state(), UiState::completed);
    EXPECT_TRUE(shown.ended());
    EXPECT_EQ(shown.value(), 1.0f);
    EXPECT_EQ(shownLabels.front(), "copy");
    EXPECT_EQ(shownLabels.back(), "copy");
    EXPECT_EQ(shownLabels[1].substr(0, 12), "copy / file "); // the first step of at least 0.01
    EXPECT_FALSE(ui.poll(shown)); // nothing newer than the end
}

// How an operation ends, as the state of the last snapshot.
enum class AtTheThirdStep { goOn, requestStop, requestStopAndPoll, throwRuntimeError, throwOwnError };

struct Ending {
    const char *name;
    AtTheThirdStep what;
    Status stopWith; // the status the stop is requested with
    UiState expected;
    Status expectedStatus;   // what the work's caller catches as Error, 0 for none
};

class UiClientEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(UiClientEndings, TheLastSnapshotSaysHowTheWorkEnded) {
    const Ending &ending = GetParam();
    UiClient ui;
    Status caught = 0;
    bool threw = false;
    {
        Callback<UiClient &> callback{ui};
        CallbackScope listening{callback};
        try {
            twoPass([&](TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(10.0);
                    return;
                }
                for (int i = 0; i < 10; ++i) {
                    if (i == 3) {
                        switch (ending.what) {
                        case AtTheThirdStep::goOn: break;
                        case AtTheThirdStep::requestStop: ui.requestStop(ending.stopWith); break;
                        case AtTheThirdStep::requestStopAndPoll:
                            ui.requestStop(ending.stopWith);
                            throwIfStopRequested(); // heard before any notification
                            ADD_FAILURE() << "the stop was not heard by polling";
                            break;
                        case AtTheThirdStep::throwRuntimeError: throw std::runtime_error("disk full");
                        case AtTheThirdStep::throwOwnError: throw Error(-5);
                        }
                    }
                    block.reportWork(1.0);
                }
            });
        } catch (const Error &error) {
            caught = error.status();
        } catch (const std::runtime_error &) {
            threw = true;
        }
    }
    const UiSnapshot shown = ui.poll();
    EXPECT_EQ(shown.state(), ending.expected) << toString(shown.state());
    EXPECT_TRUE(shown.ended());
    EXPECT_EQ(shown.value(), 1.0f);
    EXPECT_EQ(caught, ending.expectedStatus);
    EXPECT_EQ(threw, ending.what == AtTheThirdStep::throwRuntimeError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UiClientEndings,
    ::testing::Values(
        Ending{"completes", AtTheThirdStep::goOn, 0, UiState::completed, 0},
        Ending{"stopped", AtTheThirdStep::requestStop, kStatusCancelled, UiState::cancelled, kStatusCancelled},
        Ending{"stoppedWithOwnStatus", AtTheThirdStep::requestStop, -7, UiState::cancelled, -7},
        Ending{"stoppedWithPositiveStatus", AtTheThirdStep::requestStop, 5, UiState::cancelled, kStatusCancelled},
        Ending{"stopHeardByPolling", AtTheThirdStep::requestStopAndPoll, -8, UiState::cancelled, -8},
        Ending{"throws", AtTheThirdStep::throwRuntimeError, 0, UiState::failed, 0},
        Ending{"failsWithItsOwnError", AtTheThirdStep::throwOwnError, 0, UiState::failed, -5}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop requested before the work starts refuses the start: the work does
// not run, and the UI does not go on showing a running operation.
TEST(UiClient, AStopBeforeTheStartRefusesItAndShowsCancelled) {
    UiClient ui;
    ui.requestStop();
    bool ran = false;
    Status caught = 0;
    {
        Callback<UiClient &> callback{ui};
        CallbackScope listening{callback};
        try {
            TrackerScope block{"never"};
            ran = true;
        } catch (const Error &error) {
            caught = error.status();
        }
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(caught, kStatusCancelled);
    const UiSnapshot shown = ui.poll();
    EXPECT_EQ(shown.state(), UiState::cancelled);
    EXPECT_TRUE(shown.ended());
}

// A Callback over the client asks through the client's request, so a stop
// asked through either is the same one.
TEST(UiClient, LendsItsStopRequestToTheCallback) {
    UiClient ui;
    Callback<UiClient &> callback{ui};
    EXPECT_EQ(&callback.stopSource(), &ui.stopSource());
    callback.requestStop(-3);
    EXPECT_EQ(ui.stopStatus(), -3);
    AnyCallback erased{std::ref(ui)};
    EXPECT_EQ(&erased.stopSource(), &ui.stopSource());
}

// The first request stands; reset() withdraws it for the next operation,
// whose snapshots start again from 0.0 with the generations going on.
TEST(UiClient, TheFirstStopStandsUntilReset) {
    UiClient ui;
    ui.requestStop(-9);
    ui.requestStop(-4);
    EXPECT_EQ(ui.stopStatus(), -9);
    EXPECT_TRUE(ui.stopRequested());
    Callback<UiClient &> callback{ui};
    CallbackScope listening{callback};
    EXPECT_THROW(steppedOperation(5, stepLabels(5)), Error);
    const std::uint64_t cancelledAt = ui.poll().generation();
    EXPECT_EQ(ui.poll().state(), UiState::cancelled);

    ui.reset();
    EXPECT_FALSE(ui.stopRequested());
    EXPECT_EQ(ui.poll().state(), UiState::cancelled); // the kept notification stays
    steppedOperation(5, stepLabels(5));
    const UiSnapshot shown = ui.poll();
    EXPECT_EQ(shown.state(), UiState::completed);
    EXPECT_GT(shown.generation(), cancelledAt + 2);
}

// Labels as the UI receives them: text from outside never carries control
// sequences or broken UTF-8 into the snapshot, and a path too long for the
// record is cut between characters.
struct LabelCase {
    const char *name;
    std::vector<std::string> path; // outermost first
    std::string expectedLabel;
    std::string expectedInnermost;
    bool expectedCut;
};

class UiClientLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(UiClientLabels, AreKeptInertAndCutBetweenCharacters) {
    const LabelCase &c = GetParam();
    UiClient ui;
    {
        Callback<UiClient &> callback{ui};
        CallbackScope listening{callback};
        std::vector<std::unique_ptr<LabelScope>> scopes;
        for (const std::string &text : c.path)
            scopes.push_back(std::make_unique<LabelScope>(text));
        TrackerScope block;
        block.reportEstimate(2.0);
        block.reportWork(1.0);
        const UiSnapshot shown = ui.poll(); // the report's notification, inside the labels
        EXPECT_EQ(shown.label(), c.expectedLabel);
        EXPECT_EQ(shown.innermostLabel(), c.expectedInnermost);
        EXPECT_EQ(shown.labelCut(), c.expectedCut);
        EXPECT_LE(shown.label().size(), UiSnapshot::kLabelCapacity);
        block.exit();
        while (!scopes.empty())
            scopes.pop_back();
    }
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out.append(text);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UiClientLabels,
    ::testing::Values(
        LabelCase{"none", {}, "", "", false}, LabelCase{"one", {"copy"}, "copy", "copy", false},
        LabelCase{"path", {"copy", "a.txt"}, "copy / a.txt", "a.txt", false},
        LabelCase{"escapeSequence", {"\x1b[2J\x1b]0;owned\x07"}, "?[2J?]0;owned?", "?[2J?]0;owned?", false},
        LabelCase{"newlineAndDelete", {"a\nb\x7f"}, "a?b?", "a?b?", false},
        LabelCase{"c1Csi", {"x\xc2\x9b" "31m"}, "x?31m", "x?31m", false},
        LabelCase{"strayBytes", {"\xff\xfe ok \x80"}, "?? ok ?", "?? ok ?", false},
        LabelCase{"truncatedSequence", {"euro \xe2\x82"}, "euro ??", "euro ??", false},
        LabelCase{"overlongSlash", {"\xc0\xaf\xe0\x80\xaf"}, "?????", "?????", false},
        LabelCase{"surrogate", {"\xed\xa0\x80"}, "???", "???", false},
        LabelCase{"beyondUnicode", {"\xf4\x90\x80\x80"}, "????", "????", false},
        LabelCase{"wellFormedMultibyte", {"\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e \xc2\xa0"},
                  "\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e \xc2\xa0", "\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e \xc2\xa0",
                  false},
        // One byte, then two-byte characters: the 128th would end at byte 257.
        LabelCase{"cutBetweenCharacters", {"a" + repeated("\xc3\xa9", 200)}, "a" + repeated("\xc3\xa9", 127),
                  "a" + repeated("\xc3\xa9", 127), true},
        LabelCase{"innermostCut", {"outer", repeated("x", 300)}, "outer / " + repeated("x", 248),
                  repeated("x", 248), true},
        LabelCase{"innermostBeyond", {repeated("y", 254), "inner"}, repeated("y", 254), "", true},
        LabelCase{"exactlyFull", {repeated("z", 256)}, repeated("z", 256), repeated("z", 256), false}),
    [](const auto &info) { return std::string(info.param.name); });

// The separator is the client's choice, kept as a label is: inert, and cut
// to 16 bytes between characters.
struct SeparatorCase {
    const char *name;
    std::string separator;
    std::string expectedLabel;
};

class UiClientSeparators : public ::testing::TestWithParam<SeparatorCase> {};

TEST_P(UiClientSeparators, JoinTheLabels) {
    UiClient ui{GetParam().separator};
    Callback<UiClient &> callback{ui};
    CallbackScope listening{callback};
    LabelScope outer{"import"};
    TrackerScope block{"parsing"};
    EXPECT_EQ(ui.poll().label(), GetParam().expectedLabel);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UiClientSeparators,
    ::testing::Values(SeparatorCase{"chosen", " > ", "import > parsing"}, SeparatorCase{"empty", "", "importparsing"},
                      SeparatorCase{"control", "\n", "import?parsing"},
                      // 15 bytes, then a two-byte character that would end at byte 17
                      SeparatorCase{"cutBetweenCharacters", std::string(15, '-') + "\xc3\xa9--",
                                    "import" + std::string(15, '-') + "parsing"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UiClient, ANotificationAllocatesNothing) {
    UiClient ui;
    Callback<UiClient &> callback{ui};
    CallbackScope listening{callback};
    LabelScope outer{"an operation whose name is too long for any short-string buffer"};
    TrackerScope block;
    block.reportEstimate(1e5);
    const std::uint64_t generationBefore = ui.poll().generation();
    const long before = g_allocations.load();
    for (int i = 0; i < 100000; ++i) {
        LabelScope item{"an item whose name is too long for any short-string buffer"};
        block.reportWork(1.0);
    }
    UiSnapshot shown;
    ui.poll(shown);
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_GT(shown.generation(), generationBefore + 50); // the notifications did come
}

} // namespace
