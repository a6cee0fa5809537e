// SPDX-License-Identifier: MIT
// What a test of the C++ layer can observe of the calling thread's tracker:
// the queries, and the tracker itself through the progress record its
// callback receives (probe::trackerOf).
#pragma once

#include <cstdint>
#include <vector>

#include "ostd/progress/core.hpp"
#include "progress_probe.hpp"

namespace watch {

struct Snapshot {
    ostd_progressMode mode;
    std::int32_t depth;
    double workDone;
    double workEstimate;
    float value;
    ostd_progressCallbackFn *function;
    void *userPointer;
    bool estimateOnly;
    bool needExtraEstimate;
    bool operator==(const Snapshot &) const = default;
};

inline Snapshot snapshot(const ostd_progressTracker *tracker) {
    return Snapshot{tracker->mode,
                    tracker->depth,
                    tracker->workDone,
                    tracker->workEstimate,
                    tracker->progress.value,
                    tracker->callback.function,
                    tracker->callback.params.userPointer,
                    ostd::progress::threadEstimatesOnly(),
                    ostd::progress::threadNeedsExtraEstimate()};
}

// A callable that records every value and the tracker it came from, and
// answers with `answer(value)`.
struct Recorder {
    std::vector<float> values;
    const ostd_progressTracker *tracker = nullptr;

    ostd::progress::Status operator()(const ostd_progress &progress) {
        values.push_back(progress.value);
        tracker = probe::trackerOf(&progress);
        return 0;
    }
};

// Runs one short piece of tracked work so that the recorder learns the
// thread's tracker.
inline const ostd_progressTracker *findTracker(ostd::progress::Callback<Recorder &> &callback) {
    { ostd::progress::TrackerScope work; }
    return callback.function().tracker;
}

} // namespace watch
