// SPDX-License-Identifier: MIT
// What a client must hear from one operation of the forms under test: 0.0
// first, then rising values at least the threshold apart and at most the
// cap, then exactly one 1.0, last. A form that relays finely also keeps its
// steps close to the threshold: `largestStep` bounds them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <vector>

namespace forms_test {

inline constexpr float kCap = 0.9999f;
inline constexpr float kThreshold = 0.01f;

inline std::string show(const std::vector<float> &values) {
    std::ostringstream out;
    for (std::size_t i = 0; i < values.size(); ++i)
        out << (i ? " " : "") << values[i];
    return out.str();
}

inline ::testing::AssertionResult wellFormed(const std::vector<float> &values, float largestStep = 1.0f) {
    if (values.size() < 2) return ::testing::AssertionFailure() << "fewer than two notifications: " << show(values);
    if (values.front() != 0.0f) return ::testing::AssertionFailure() << "does not start at 0.0: " << show(values);
    if (values.back() != 1.0f) return ::testing::AssertionFailure() << "does not end at 1.0: " << show(values);
    for (std::size_t i = 1; i + 1 < values.size(); ++i) {
        const float step = values[i] - values[i - 1];
        if (values[i] > kCap)
            return ::testing::AssertionFailure() << "value " << values[i] << " above the cap before the end";
        if (!(step >= kThreshold))
            return ::testing::AssertionFailure() << "step " << step << " below the threshold at " << i << ": "
                                                 << show(values);
        if (step > largestStep)
            return ::testing::AssertionFailure() << "step " << step << " above " << largestStep << " at " << i
                                                 << ": " << show(values);
    }
    return ::testing::AssertionSuccess();
}

} // namespace forms_test
