// SPDX-License-Identifier: MIT
// A C++ client and operation over the header-only layer.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/bar.hpp"

namespace {

void processItems(int items) {
    // The callable may be entered twice: an estimate-only pass reports the total, 1000 here, and
    // returns before the loop, then the working pass reports 1000 steps of 1.0.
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
        // The callable takes the bare fraction and returns nothing; a failed status arrives as an
        // Error exception instead.
        ostd::progress::withCallback([&](float value) { values.push_back(value); }, [] { processItems(1000); });
    } catch (const ostd::progress::Error &error) {
        std::fprintf(stderr, "consumer_cpp: status %d\n", static_cast<int>(error.status()));
        return 1;
    }
    // The size is tested first because front and back need a vector that is not empty.
    if (values.size() < 3 || values.front() != 0.0f || values.back() != 1.0f) {
        std::fprintf(stderr, "consumer_cpp: %zu notifications\n", values.size());
        return 1;
    }
    // The installed bar, through a file: plain lines, the last one at 100%.
    std::FILE *lines = std::tmpfile();
    if (lines == nullptr) return 1;
    ostd::progress::TerminalBar::Options options;
    options.stream = lines;
    ostd::progress::TerminalBar bar(options);
    {
        // The template argument is a reference, so the notifications go to this bar object, which
        // must outlive the callback and its scope.
        ostd::progress::Callback<ostd::progress::TerminalBar &> callback{bar};
        ostd::progress::CallbackScope listening{callback};
        processItems(1000);
    }
    // A stream that was just written must be repositioned before it is read; the scope above has
    // ended by then, so the bar hears nothing more.
    std::rewind(lines);
    char line[128] = "";
    char last[128] = "";
    while (std::fgets(line, sizeof line, lines) != nullptr)
        std::snprintf(last, sizeof last, "%s", line);
    std::fclose(lines);
    // Compares just the 13 characters of the prefix, so the newline that fgets keeps, or text
    // after the percentage, does not matter.
    if (std::strncmp(last, "progress 100%", 13) != 0) {
        std::fprintf(stderr, "consumer_cpp: the bar's last line: %s\n", last);
        return 1;
    }
    std::printf("consumer_cpp: %zu notifications, 0 to 1\n", values.size());
    return 0;
}
