// SPDX-License-Identifier: MIT
// Labels of the scopes entered on a thread, as a client's callable reads
// them while it is notified.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "counted_new.hpp" // g_allocations: labels add none to reports

namespace {

using namespace ostd::progress;

std::vector<std::string> pathNow() {
    std::vector<std::string> out;
    for (std::string_view text : labelPath())
        out.emplace_back(text);
    return out;
}

TEST(Labels, NestedScopesFormThePath) {
    EXPECT_TRUE(labelPath().empty());
    EXPECT_EQ(innermostLabel(), "");
    {
        LabelScope tree{"checksum tree"};
        {
            LabelScope file{"src/main.c"};
            {
                LabelScope none{""}; // an empty label puts nothing on the path
                EXPECT_EQ(innermostLabel(), "src/main.c");
                EXPECT_EQ(outermostLabel(), "checksum tree");
                EXPECT_EQ(pathNow(), (std::vector<std::string>{"checksum tree", "src/main.c"}));
                EXPECT_EQ(labelPath().size(), 2u);
                EXPECT_EQ(labelPath().joined(" > "), "checksum tree > src/main.c");
            }
        }
        EXPECT_EQ(innermostLabel(), "checksum tree");
        EXPECT_EQ(pathNow(), (std::vector<std::string>{"checksum tree"}));
    }
    EXPECT_TRUE(labelPath().empty());
    EXPECT_EQ(outermostLabel(), "");
}

// Scopes held in optionals and left in the wrong order unlink themselves
// wherever they are: the path stays whole.
TEST(Labels, ScopesLeftOutOfOrderKeepThePathWhole) {
    std::optional<LabelScope> a, b, c;
    a.emplace("a");
    b.emplace("b");
    c.emplace("c");
    b.reset(); // the middle one
    EXPECT_EQ(pathNow(), (std::vector<std::string>{"a", "c"}));
    a.reset(); // the outermost
    EXPECT_EQ(pathNow(), (std::vector<std::string>{"c"}));
    EXPECT_EQ(outermostLabel(), "c");
    b.emplace("b again");
    EXPECT_EQ(pathNow(), (std::vector<std::string>{"c", "b again"}));
    c.reset(); // the outermost again, with one inside it
    b.reset();
    EXPECT_TRUE(labelPath().empty());
    EXPECT_EQ(innermostLabel(), "");
}

TEST(Labels, EachThreadHasItsOwn) {
    LabelScope mine{"owner"};
    std::vector<std::string> seenThere;
    std::thread([&] {
        seenThere.emplace_back(innermostLabel()); // nothing of the owner's
        LabelScope theirs{"worker"};
        seenThere.emplace_back(labelPath().joined());
    }).join();
    EXPECT_EQ(seenThere, (std::vector<std::string>{"", "worker"}));
    EXPECT_EQ(labelPath().joined(), "owner");
}

TEST(LabelsDeathTest, LeavingOnAnotherThreadStopsWithAMessage) {
    EXPECT_DEATH(
        {
            auto *scope = new LabelScope{"mine"};
            std::thread([scope] { delete scope; }).join();
        },
        "a LabelScope left on another thread");
}

// A thread that starts after another ended takes its stack and its
// thread-local storage (the C library keeps them for reuse), so the list a
// scope was entered on can be at the same address on the thread that leaves
// it: still not the thread that entered it.
TEST(LabelsDeathTest, LeavingOnAThreadThatReusesTheEndedOnesStorageStops) {
    EXPECT_DEATH(
        {
            LabelScope *scope = nullptr;
            const void *enteredOn = nullptr;
            std::thread([&] {
                scope = new LabelScope{"mine"};
                enteredOn = &ostd::progress::detail::threadLabels();
            }).join();
            std::thread([&] {
                // Show the reuse in the death message's place, should the
                // check ever pass.
                if (&ostd::progress::detail::threadLabels() != enteredOn) std::fputs("storage not reused\n", stderr);
                delete scope;
            }).join();
        },
        "a LabelScope left on another thread");
}

struct Seen {
    float value;
    std::string path;
};

// A label entered around the operation is seen from its start to its end;
// one entered inside the block only by the reports made within it.
TEST(Labels, TheClientReadsThemAtEveryNotification) {
    std::vector<Seen> seen;
    Callback callback{[&](const ostd_progress &progress) { seen.push_back({progress.value, labelPath().joined()}); }};
    CallbackScope listening{callback};
    {
        LabelScope operation{"copy"};
        TrackerScope block;
        block.reportEstimate(4.0);
        block.reportWork(1.0);
        {
            LabelScope step{"b.txt"};
            block.reportWork(1.0);
        }
        block.reportWork(1.0);
    }
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].path, "copy"); // 0.0
    EXPECT_EQ(seen[1].path, "copy"); // 0.25
    EXPECT_EQ(seen[2].path, "copy / b.txt");
    EXPECT_EQ(seen[3].path, "copy");
    EXPECT_EQ(seen[4].value, 1.0f);
    EXPECT_EQ(seen[4].path, "copy");
}

// A label given to a TrackerScope is entered before its block and left after
// it: the outermost block's start and end see it, a nested one's reports do.
TEST(Labels, TrackerScopesCarryTheirLabels) {
    std::vector<Seen> seen;
    Callback callback{[&](const ostd_progress &progress) { seen.push_back({progress.value, labelPath().joined()}); }};
    CallbackScope listening{callback};
    {
        TrackerScope block{"import"};
        block.reportEstimate(2.0);
        {
            TrackerScope nested{OSTD_PROGRESS_MODE_WORK, "parsing"};
            nested.reportWork(1.0);
        }
        block.reportWork(1.0);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, "import"); // 0.0
    EXPECT_EQ(seen[1].path, "import / parsing");
    EXPECT_EQ(seen[2].path, "import");
    EXPECT_EQ(seen[3].value, 1.0f);
    EXPECT_EQ(seen[3].path, "import");

    seen.clear();
    twoPass("checksum",
            [](TrackerScope &work) { work.estimateOnly() ? work.reportEstimate(1.0) : work.reportWork(1.0); });
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen)
        EXPECT_EQ(s.path, "checksum");
    EXPECT_TRUE(labelPath().empty());
}

// A scope whose start notification fails is left with its label.
TEST(Labels, AFailedEntryLeavesNoLabel) {
    Callback refuse{[](float value) { return value == 0.0f ? -3 : 0; }};
    CallbackScope listening{refuse};
    EXPECT_THROW(TrackerScope{"refused"}, Error);
    EXPECT_TRUE(labelPath().empty());
}

TEST(Labels, AddNoAllocationToReportsOrScopes) {
    long callbackCalls = 0;
    Callback callback{[&](float) { ++callbackCalls; }};
    CallbackScope listening{callback};
    TrackerScope block;
    block.reportEstimate(1e6);
    const long before = g_allocations.load();
    for (int i = 0; i < 100000; ++i) {
        LabelScope item{"an item whose name is too long for any short-string buffer"};
        block.reportWork(1.0);
    }
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_GT(callbackCalls, 5);
}

} // namespace
