// What a test can observe of the calling thread's tracker: the queries, and
// the tracker itself through the progress record its callback receives,
// which is the tracker's own progress member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostd_progress.hpp"

namespace probe {

inline const ostd_progressTracker *trackerOf(const ostd_progress *progress) {
    return reinterpret_cast<const ostd_progressTracker *>(reinterpret_cast<const char *>(progress) -
                                                          offsetof(ostd_progressTracker, progress));
}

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
        tracker = trackerOf(&progress);
        return 0;
    }
};

// Runs one short piece of tracked work so that the recorder learns the
// thread's tracker.
inline const ostd_progressTracker *findTracker(ostd::progress::Callback<Recorder &> &callback) {
    { ostd::progress::TrackerScope probe; }
    return callback.function().tracker;
}

} // namespace probe
