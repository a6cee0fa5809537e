// SPDX-License-Identifier: MIT
// The sequence every client of one tracked operation is owed: 0.0 first,
// then rising values at least the threshold apart and at most the cap, one
// 1.0 last. Written once, without GoogleTest, so that the tests that report
// through it (recording_client.hpp) and the MPI ranks, which report by exit
// status, check the same rule; a folder whose values come through another
// layer (a relay that rounds, a bridge that samples) says how it differs
// through SequenceRules.
#pragma once

#include <cstddef>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace recording {

struct SequenceRules {
    std::size_t fewest = 2;     // notifications at the least: a start and an end
    float smallestStep = 0.01f; // the threshold between two values before the end
    float cap = 0.9999f;        // the largest value before the end
    // A form that relays finely keeps its steps close to the threshold.
    float largestStep = std::numeric_limits<float>::infinity();
};

// What in `values` breaks the rules, one sentence a fault, in order; none
// when they hold. Too few values is the only fault then said, since the
// others would read past them. Each comparison fails on NaN.
inline std::vector<std::string> sequenceFaults(const std::vector<float> &values, const SequenceRules &rules = {}) {
    std::vector<std::string> faults;
    auto fault = [&faults](auto &&...parts) {
        std::ostringstream out;
        out.precision(7); // enough to tell a step from the threshold just above it
        (out << ... << parts);
        faults.push_back(out.str());
    };
    if (values.size() < rules.fewest) {
        fault("only ", values.size(), " notifications heard, of at least ", rules.fewest);
        return faults;
    }
    if (values.front() != 0.0f) fault("the first value is ", values.front(), ", not 0.0");
    if (values.back() != 1.0f) fault("the last value is ", values.back(), ", not 1.0");
    for (std::size_t i = 1; i + 1 < values.size(); ++i) {
        const float step = values[i] - values[i - 1];
        if (!(step >= rules.smallestStep))
            fault("value ", i, ": a step of ", step, ", below the threshold ", rules.smallestStep);
        if (!(values[i] <= rules.cap)) fault("value ", i, ": ", values[i], ", above the cap ", rules.cap);
        if (step > rules.largestStep) fault("value ", i, ": a step of ", step, ", above ", rules.largestStep);
    }
    return faults;
}

} // namespace recording
