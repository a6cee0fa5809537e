// SPDX-License-Identifier: MIT
// The library against the model on random call sequences with fixed seeds.
#include <gtest/gtest.h>

#include <cstdio>

#include "random_sequence.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC predefines these macros under its address and thread sanitizers, where instrumented code
// runs slower. Seeds start at 1, so the 400 sequences here have the same seeds as the first 400 of
// a plain build.
constexpr std::uint64_t kSequences = 400;
#else
constexpr std::uint64_t kSequences = 3000;
#endif
constexpr std::size_t kStepsPerSequence = 400;

TEST(Differential, RandomSequencesAgreeWithTheModel) {
    std::uint64_t steps = 0;
    std::uint64_t notifications = 0;
    // Every sequence draws from its own generator, so the seed in the failure message is enough to
    // replay it alone. The first disagreement ends the test.
    for (std::uint64_t seed = 1; seed <= kSequences; ++seed) {
        differential::Choices choices(seed);
        const differential::SequenceResult result = differential::runRandomSequence(choices, kStepsPerSequence);
        ASSERT_TRUE(result.ok) << "seed " << seed << ": " << result.report;
        steps += result.steps;
        notifications += result.notifications;
    }
    std::printf("differential: %llu sequences, %llu steps, %llu notifications compared\n",
                static_cast<unsigned long long>(kSequences), static_cast<unsigned long long>(steps),
                static_cast<unsigned long long>(notifications));
    // Sequences that never notify would compare little.
    EXPECT_GT(notifications, kSequences * 5);
}

} // namespace
