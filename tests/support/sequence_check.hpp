// SPDX-License-Identifier: MIT
// What a client must hear from one operation of the forms under test: 0.0
// first, then rising values at least the threshold apart and at most the
// cap, then exactly one 1.0, last. A form that relays finely also keeps its
// steps close to the threshold: `largestStep` bounds them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "owed_sequence.hpp"

namespace forms_test {

inline constexpr float kCap = 0.9999f;
inline constexpr float kThreshold = 0.01f;

inline std::string show(const std::vector<float> &values) {
    std::ostringstream out;
    for (std::size_t i = 0; i < values.size(); ++i)
        out << (i ? " " : "") << values[i];
    return out.str();
}

// The first fault (owed_sequence.hpp), with every value heard.
inline ::testing::AssertionResult wellFormed(const std::vector<float> &values, float largestStep = 1.0f) {
    const std::vector<std::string> faults =
        recording::sequenceFaults(values, {.smallestStep = kThreshold, .cap = kCap, .largestStep = largestStep});
    if (faults.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << faults.front() << ": " << show(values);
}

} // namespace forms_test
