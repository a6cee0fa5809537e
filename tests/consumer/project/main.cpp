// A C++ client and operation over the header-only layer.
#include <cstdio>
#include <vector>

#include "ostd_progress.hpp"

namespace {

// Runs a two-pass operation of 1000 items under a callback that collects the values, then turns
// the outcome into the exit code. The lambda serves both passes: it reports only the total when
// estimating, and one unit per item otherwise.
void processItems(int items) {
    ostd::progress::twoPass([&](ostd::progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(items);
            return;
        }
        for (int i = 0; i < items; ++i)
            block.reportWork(1.0);
    });
}

} // namespace

int main() {
    std::vector<float> values;
    try {
        ostd::progress::withCallback([&](float value) { values.push_back(value); }, [] { processItems(1000); });
    } catch (const ostd::progress::Error &error) {
        std::fprintf(stderr, "consumer_cpp: status %d\n", static_cast<int>(error.status()));
        return 1;
    }
    // Size is tested first, as front() and back() are undefined on an empty vector.
    if (values.size() < 3 || values.front() != 0.0f || values.back() != 1.0f) {
        std::fprintf(stderr, "consumer_cpp: %zu notifications\n", values.size());
        return 1;
    }
    std::printf("consumer_cpp: %zu notifications, 0 to 1\n", values.size());
    return 0;
}
