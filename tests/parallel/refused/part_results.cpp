// SPDX-License-Identifier: MIT
// A part's work whose result would be taken for a status must not compile.
// Each test defines one OSTD_REFUSED_* name and expects the layer's own
// message; with none defined the file compiles, with every accepted shape.
#include <cstddef>
#include <cstdint>

#include "ostd/progress/rollup.hpp"

namespace progress = ostd::progress;

void refusedUse(progress::Part &part) {
#if defined(OSTD_REFUSED_SIZE_RESULT)
    part.run([] { return std::size_t{3000000000u}; }); // a count, not a status
#elif defined(OSTD_REFUSED_HASH_RESULT)
    part.run([] { return std::uint64_t{0x9e3779b97f4a7c15u}; });
#elif defined(OSTD_REFUSED_DOUBLE_RESULT)
    part.run([] { return 0.5; });
#elif defined(OSTD_REFUSED_BOOL_RESULT)
    part.run([] { return true; });
#elif defined(OSTD_REFUSED_SHORT_RESULT)
    part.run([] { return short{-1}; });
#elif defined(OSTD_REFUSED_TWO_PASS_DOUBLE_RESULT)
    part.run([](progress::TrackerScope &) { return 1.5; });
#elif defined(OSTD_REFUSED_ARGUMENT)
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
