// SPDX-License-Identifier: MIT
// The client a test hangs on the thread that owns an operation, when what it
// checks is what that thread heard: every value, the thread it came on and
// the tracker it came from; and the GoogleTest form of the sequence every
// client is owed (owed_sequence.hpp).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/core.hpp"
#include "owed_sequence.hpp"
#include "tracker_of.hpp"

namespace recording {

// Records every value and its thread, and answers with `answer(value)`, 0
// when none is set. Only the owner's thread calls it; `latest` is atomic
// because workers wait on the values the owner relays.
struct Client {
    std::vector<float> values;
    std::vector<std::thread::id> threads;
    const ostd_progressTracker *tracker = nullptr; // the one the last value came from
    // The tracker's totals at the end notification, read then: a loop that
    // lost or added work shows it here even once the tracker has moved on.
    double doneAtEnd = -1.0;
    double estimateAtEnd = -1.0;
    std::function<ostd::progress::Status(float)> answer;
    std::atomic<float> latest{-1.0f};

    ostd::progress::Status operator()(const ostd_progress &progress) {
        values.push_back(progress.value);
        threads.push_back(std::this_thread::get_id());
        tracker = probe::trackerOf(&progress);
        if (progress.value == 1.0f) {
            doneAtEnd = tracker->workDone;
            estimateAtEnd = tracker->workEstimate;
        }
        latest.store(progress.value);
        return answer ? answer(progress.value) : 0;
    }
};

// Each fault of the owed sequence is a failure of the test, said with the
// value's index.
inline void expectOneSequence(const std::vector<float> &values, const SequenceRules &rules = {}) {
    for (const std::string &fault : sequenceFaults(values, rules))
        ADD_FAILURE() << fault;
}

} // namespace recording
