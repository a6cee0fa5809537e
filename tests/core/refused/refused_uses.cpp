// SPDX-License-Identifier: MIT
// Uses of the C++ layer that must not compile. Each test defines one
// OSTD_REFUSED_* name and expects the compiler's error to carry the
// layer's own message; with none defined the file compiles.
#include <cstdint>
#include <filesystem>
#include <string>

#include "ostd/progress/core.hpp"

namespace progress = ostd::progress;

void refusedUse() {
// What a callable may return: tests/status/status_results.cpp.
#if defined(OSTD_REFUSED_INTEGRAL_PARAMETER)
    progress::Callback callback{[](int) {}}; // would see 0 ... 0 1
#elif defined(OSTD_REFUSED_ANY_INTEGRAL_PARAMETER)
    progress::AnyCallback callback{[](long) {}};
#elif defined(OSTD_REFUSED_NULL)
    progress::Callback callback{nullptr};
#elif defined(OSTD_REFUSED_ANY_NULL)
    progress::AnyCallback callback{nullptr};
#else
    progress::Callback callback{[](float) {}};
#endif
    // A label outlives its scope; a temporary string would not.
    const std::string name = "data.bin";
    const std::filesystem::path path{"/tmp/data.bin"};
#if defined(OSTD_REFUSED_LABEL_TEMPORARY)
    const progress::LabelScope label{"reading " + name};
#elif defined(OSTD_REFUSED_LABEL_PATH_STRING)
    const progress::LabelScope label{path.string()};
#elif defined(OSTD_REFUSED_BLOCK_TEMPORARY)
    progress::TrackerScope block{"reading " + name};
#elif defined(OSTD_REFUSED_BLOCK_MODE_TEMPORARY)
    progress::TrackerScope block{OSTD_PROGRESS_MODE_WORK, path.string()};
#else
    const progress::LabelScope label{name};
    const progress::LabelScope literal{"reading"};
    const std::string_view view{name};
    progress::TrackerScope block{name};
    progress::TrackerScope viewed{OSTD_PROGRESS_MODE_WORK, view};
#endif
    progress::CallbackScope listening{callback};
}

int main() {
    refusedUse();
    return 0;
}
