// SPDX-License-Identifier: MIT
// Test helpers that watch the library from the outside: a recording callback
// that also sees the thread's tracker, a client holding a callback block, and
// a way to run a scenario on a thread that has no tracker yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "ostd_progress.h"
#include "tracker_of.hpp" // probe::trackerOf

namespace probe {

struct Notification {
    float value;
    ostd_progressParams params;
    ostd_progressMode mode; // the tracker's mode during the call
    std::int32_t depth;     // the tracker's depth during the call
    const ostd_progress *record;
    const ostd_progressTracker *tracker;
};

// What the recording callback saw on this thread, and what it answers.
struct Recorder {
    std::vector<Notification> seen;
    std::deque<std::int32_t> replies; // one status per call; 0 once used up

    std::vector<float> values() const {
        std::vector<float> out;
        for (const Notification &n : seen)
            out.push_back(n.value);
        return out;
    }
};

inline thread_local Recorder t_recorder;

inline std::int32_t OSTD_CALL record(ostd_progress *progress) {
    const ostd_progressTracker *tracker = trackerOf(progress);
    t_recorder.seen.push_back({progress->value, progress->params, tracker->mode, tracker->depth, progress, tracker});
    if (t_recorder.replies.empty()) return 0;
    const std::int32_t reply = t_recorder.replies.front();
    t_recorder.replies.pop_front();
    return reply;
}

inline ostd_progressCallback recordingCallback(std::int32_t value1 = 0, std::int32_t value2 = 0,
                                               void *pointer = nullptr) {
    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = record;
    callback.params = {value1, value2, pointer};
    return callback;
}

inline bool sameParams(const ostd_progressParams &a, const ostd_progressParams &b) {
    return a.userValue1 == b.userValue1 && a.userValue2 == b.userValue2 && a.userPointer == b.userPointer;
}

inline std::uint32_t bitsOf(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A client with its callback block entered for the object's lifetime.
struct Client {
    ostd_progressCallback callback;
    ostd_progressCallbackBlock block;
    std::int32_t entered;

    explicit Client(const ostd_progressCallback &installed = recordingCallback(1, 2, &t_recorder))
        : callback(installed) {
        entered = ostd_progressCallbackBlock_constructEnter(&block, &callback);
    }
    ~Client() { ostd_progressCallbackBlock_destruct(&block); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    ostd_progressTracker &tracker() const { return *block.tracker; }
};

// Runs body on a new thread, which starts without a tracker.
inline void onFreshThread(const std::function<void()> &body) { std::thread(body).join(); }

} // namespace probe
