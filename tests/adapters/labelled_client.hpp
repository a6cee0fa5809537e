// SPDX-License-Identifier: MIT
// A client for the adapter tests: it records every notification with the
// labels it could read at that moment, and cancels once the value reaches
// a given fraction.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "recording_client.hpp"

namespace labelled {

struct Seen {
    float value;
    std::string innermost;
    std::string path;
};

struct Client {
    std::vector<Seen> seen;
    float cancelAt = 2.0f; // never, unless a test sets it
    ostd::progress::Status cancelStatus = -7;

    ostd::progress::Status operator()(const ostd_progress &progress) {
        seen.push_back(
            {progress.value, std::string(ostd::progress::innermostLabel()), ostd::progress::labelPath().joined()});
        return progress.value >= cancelAt && progress.value < 1.0f ? cancelStatus : 0;
    }

    std::vector<float> values() const {
        std::vector<float> out;
        for (const Seen &s : seen)
            out.push_back(s.value);
        return out;
    }
};

// The sequence a client is promised (recording_client.hpp), its steps
// measured with a millionth's leeway.
inline void expectWellFormed(const std::vector<float> &values) {
    recording::expectOneSequence(values, {.smallestStep = 0.01f - 1e-6f});
}

// The values sent after the one that cancelled: only the end notification.
inline void expectStoppedAtTheCancel(const Client &client) {
    std::size_t cancelled = 0;
    while (cancelled < client.seen.size() && client.seen[cancelled].value < client.cancelAt)
        ++cancelled;
    ASSERT_LT(cancelled, client.seen.size()) << "the cancel was never sent";
    EXPECT_LT(client.seen[cancelled].value, 1.0f);
    ASSERT_EQ(client.seen.size(), cancelled + 2) << "notifications went on after the cancel";
    EXPECT_EQ(client.seen.back().value, 1.0f);
}

} // namespace labelled
