// SPDX-License-Identifier: MIT
// A first client and operation to start from: the operation knows its total,
// so one tracker scope does; the client prints every fraction it is sent.
#include <cstdio>

#include "ostd/progress/core.hpp"

namespace progress = ostd::progress;

// The operation: reports its total, then one unit per record copied.
static void copyRecords(int records) {
    progress::TrackerScope block; // sends 0.0
    block.reportEstimate(records);
    for (int i = 0; i < records; ++i) {
        // ... copy record i ...
        block.reportWork(1.0); // sends 0.01, 0.02, ...; throws if the callback cancels
    }
} // sends 1.0

int main() {
    progress::Callback print{[](float value) { std::printf("%6.2f%%\n", 100.0 * value); }};
    try {
        progress::CallbackScope listening{print};
        copyRecords(250);
    } catch (const progress::Error &error) {
        std::fprintf(stderr, "stopped: status %d\n", error.status());
        return 1;
    }
}
