// SPDX-License-Identifier: MIT
// A part's work it cannot call must not compile (what the work may return
// is tests/status/status_results.cpp's). With OSTD_REFUSED_ARGUMENT
// it fails with the layer's message; with nothing defined, every accepted
// shape compiles.
#include <cstddef>
#include <cstdint>

#include "ostd/progress/rollup.hpp"

namespace progress = ostd::progress;

void refusedUse(progress::Part &part) {
#if defined(OSTD_REFUSED_ARGUMENT)
    part.run([](int) {});
#else
    part.run([] {});
    part.run([] { return progress::Status{0}; });
    part.run([]() -> int { return -1; });
    part.run([](progress::TrackerScope &) {});
    part.run([](progress::TrackerScope &) { return progress::Status{0}; });
#endif
}

int main() {
    progress::Part none;
    refusedUse(none);
    return 0;
}
