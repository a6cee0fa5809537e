// SPDX-License-Identifier: MIT
// libFuzzer target: the fuzzer's bytes choose the calls that the library and
// the model both make; any difference aborts with the steps that led to it.
#include <cstdio>
#include <cstdlib>

#include "random_sequence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    differential::Choices choices(data, size);
    const differential::SequenceResult result = differential::runRandomSequence(choices, 4096);
    if (!result.ok) {
        std::fprintf(stderr, "library and model differ: %s\n", result.report.c_str());
        std::abort();
    }
    return 0;
}
