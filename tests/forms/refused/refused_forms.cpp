// SPDX-License-Identifier: MIT
// Uses of the forms that must not compile. Each test defines one
// OSTD_REFUSED_* name and expects the compiler's error to carry the form's
// own message; with none defined the file compiles. Built with
// -fno-exceptions when OSTD_WITHOUT_EXCEPTIONS is defined, where only the
// status form is included.
#include <sstream>
#include <string>
#include <vector>

#if defined(OSTD_WITHOUT_EXCEPTIONS)
#    include "ostd/progress/nothrow.hpp"
namespace progress = ostd::progress::nothrow;
#else
#    include "ostd/progress/share.hpp"
#    include "ostd/progress/stream.hpp"
#    include "ostd/progress/track.hpp"
namespace progress = ostd::progress;
#endif

int main() {
    const std::string name = "data.bin";
// What a callable may return: refused/status_results.cpp, for every form.
#if defined(OSTD_REFUSED_INTEGRAL_PARAMETER)
    progress::Callback callback{[](int) {}};
#else
    progress::Callback callback{[](float) {}};
#endif
    progress::CallbackScope listening{callback};
#if defined(OSTD_REFUSED_BLOCK_TEMPORARY)
    progress::TrackerScope block{"reading " + name};
#else
    progress::TrackerScope block{name};
#endif
    progress::share(block, 1.0, [] { return 0; });
#if !defined(OSTD_WITHOUT_EXCEPTIONS)
    const std::vector<int> items{1, 2};
    std::istringstream source("text");
#    if defined(OSTD_REFUSED_TRACK_TEMPORARY)
    for (int item : progress::track(items, "items of " + name))
        (void)item;
#    elif defined(OSTD_REFUSED_STREAM_TEMPORARY)
    progress::TrackedIstream in{source, "reading " + name};
#    else
    for (int item : progress::track(items, name))
        (void)item;
    progress::TrackedIstream in{source, name};
#    endif
#endif
    return 0;
}
