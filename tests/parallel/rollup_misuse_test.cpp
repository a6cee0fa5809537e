// SPDX-License-Identifier: MIT
// Misuse of a roll-up gets a clear error instead of a race, a hang or a read
// of freed stack: calls from another thread, use after the block was left,
// a wait inside one of its own parts, amounts and weights that mean
// nothing, a part run from the client's own callback.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rollup_support.hpp"

namespace {

using namespace rollup;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct OtherThreadCase {
    const char *name;
    std::function<void(RollUp &)> call;
};

void PrintTo(const OtherThreadCase &c, std::ostream *out) { *out << c.name; }

class RollUpFromAnotherThread : public testing::TestWithParam<OtherThreadCase> {};

TEST_P(RollUpFromAnotherThread, IsRefusedWithALogicError) {
    Client client;
    std::string message;
    underClient(client, 1.0, [&](TrackerScope &block) {
        RollUp rollUp{block, 1.0};
        Part part = rollUp.part(1.0);
        std::thread([&] {
            try {
                GetParam().call(rollUp);
            } catch (const std::logic_error &error) {
                message = error.what();
            }
        }).join();
        EXPECT_TRUE(part.run([] {}));
        rollUp.wait();
    });
    EXPECT_NE(message.find("other than the owner's"), std::string::npos) << "'" << message << "'";
    // Nothing ran on the other thread: the client heard one sequence here.
    const std::thread::id owner = std::this_thread::get_id();
    for (std::thread::id thread : client.threads)
        EXPECT_EQ(thread, owner);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollUpFromAnotherThread,
    testing::Values(OtherThreadCase{"relay", [](RollUp &r) { r.relay(); }},
                    OtherThreadCase{"wait", [](RollUp &r) { r.wait(); }},
                    OtherThreadCase{"part", [](RollUp &r) { Part p = r.part(1.0); }},
                    OtherThreadCase{"expect_parts", [](RollUp &r) { r.expectParts(3); }},
                    OtherThreadCase{"expect_weight", [](RollUp &r) { r.expectWeight(3.0); }}),
    [](const testing::TestParamInfo<OtherThreadCase> &info) { return std::string(info.param.name); });

// A RollUp kept past the block it was made in has no block to report into.
TEST(RollUpMisuse, UseAfterItsBlockWasLeftIsRefused) {
    Client client;
    int refused = 0;
    underClient(client, 2.0, [&](TrackerScope &) {
        std::optional<RollUp> kept;
        std::optional<Part> part;
        {
            TrackerScope inner;
            kept.emplace(inner, 1.0);
            part.emplace(kept->part(1.0));
        }
        for (const std::function<void()> &call : std::initializer_list<std::function<void()>>{
                 [&] { kept->relay(); }, [&] { kept->wait(); }, [&] { Part p = kept->part(1.0); }}) {
            try {
                call();
            } catch (const std::logic_error &error) {
                if (std::string(error.what()).find("after the block") != std::string::npos) ++refused;
            }
        }
        part.reset(); // the part ends; the RollUp's destructor then reports nothing
    });
    EXPECT_EQ(refused, 3);
    expectOneSequence(client.values);
}

// The part cannot end while its own work waits for it.
TEST(RollUpMisuse, AWaitInsideOneOfItsOwnPartsIsRefused) {
    Client client;
    std::string message;
    try {
        underClient(client, 1.0, [&](TrackerScope &block) {
            RollUp rollUp{block, 1.0};
            Part part = rollUp.part(1.0);
            EXPECT_FALSE(part.run([&] { rollUp.wait(); }));
            rollUp.wait();
        });
        FAIL() << "the wait did not throw";
    } catch (const std::logic_error &error) {
        message = error.what();
    }
    EXPECT_NE(message.find("never return"), std::string::npos) << message;
}

// The refused wait was the owner's only one: its error comes out of the
// RollUp's end, the client hears an end that is not complete, and a later
// wait that does follow delivers it once, not twice. Thrown while another
// exception leaves the scope, that one wins.
TEST(RollUpMisuse, ARefusedWaitWithNoLaterWaitIsNotLost) {
    enum class After { nothing, laterWait, otherException };
    for (After after : {After::nothing, After::laterWait, After::otherException}) {
        SCOPED_TRACE(static_cast<int>(after));
        Client client;
        std::string message;
        bool other = false;
        try {
            underClient(client, 1.0, [&](TrackerScope &block) {
                RollUp rollUp{block, 1.0};
                Part part = rollUp.part(1.0);
                EXPECT_FALSE(part.run([&] { rollUp.wait(); }));
                if (after == After::laterWait) {
                    try {
                        rollUp.wait();
                    } catch (const std::logic_error &) {
                        message = "from the later wait";
                    }
                }
                if (after == After::otherException) throw std::runtime_error("the owner's own failure");
            });
        } catch (const std::logic_error &error) {
            message = error.what();
        } catch (const std::runtime_error &) {
            other = true;
        }
        switch (after) {
        case After::nothing: EXPECT_NE(message.find("never return"), std::string::npos) << message; break;
        case After::laterWait: EXPECT_EQ(message, "from the later wait"); break;
        case After::otherException: EXPECT_TRUE(other); EXPECT_EQ(message, ""); break;
        }
        ASSERT_FALSE(client.values.empty());
        EXPECT_EQ(client.values.back(), 1.0f);
        if (after != After::laterWait) {
            EXPECT_LT(client.doneAtEnd, 1.0) << "the roll-up's amount was counted as done";
        }
    }
}

struct ValueCase {
    const char *name;
    double amount;
    double weight;
    double expectedWeight; // for expectWeight; 1 when not under test
};

void PrintTo(const ValueCase &c, std::ostream *out) { *out << c.name; }

class RollUpValues : public testing::TestWithParam<ValueCase> {};

TEST_P(RollUpValues, AmountsAndWeightsThatMeanNothingAreRefused) {
    const ValueCase &c = GetParam();
    Client client;
    bool refused = false;
    underClient(client, 1.0, [&](TrackerScope &block) {
        try {
            RollUp rollUp{block, c.amount};
            rollUp.expectWeight(c.expectedWeight);
            Part part = rollUp.part(c.weight);
        } catch (const std::invalid_argument &) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, RollUpValues,
                         testing::Values(ValueCase{"nan_amount", kNaN, 1.0, 1.0},
                                         ValueCase{"negative_amount", -1.0, 1.0, 1.0},
                                         ValueCase{"infinite_amount", kInf, 1.0, 1.0},
                                         ValueCase{"infinite_weight", 1.0, kInf, 1.0},
                                         ValueCase{"infinite_expected_weight", 1.0, 1.0, kInf},
                                         ValueCase{"nan_expected_weight", 1.0, 1.0, kNaN}),
                         [](const testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

// The client's callable runs a part while the roll-up relays to it: the
// roll-up fails with a logic error instead of re-entering the client.
TEST(RollUpMisuse, APartRunFromTheClientsCallbackFailsTheRollUp) {
    Client client;
    std::optional<Part> later;
    int calls = 0;
    int deepest = 0;
    int depth = 0;
    client.answer = [&](float value) -> Status {
        ++calls;
        deepest = std::max(deepest, ++depth);
        if (value > 0.0f && value < 1.0f && later) {
            Part part = std::move(*later);
            later.reset();
            PartLog log;
            EXPECT_FALSE(part.run([&] { countUnits(10, log); }));
        }
        --depth;
        return 0;
    };
    std::string message;
    try {
        underClient(client, 2.0, [&](TrackerScope &block) {
            RollUp rollUp{block, 2.0};
            Part first = rollUp.part(1.0);
            later.emplace(rollUp.part(1.0));
            std::thread([&] { first.run([] {}); }).join();
            rollUp.wait();
        });
        FAIL() << "the wait did not throw";
    } catch (const std::logic_error &error) {
        message = error.what();
    }
    EXPECT_NE(message.find("client's callback"), std::string::npos) << message;
    EXPECT_EQ(deepest, 1) << "the client was re-entered";
}

} // namespace
