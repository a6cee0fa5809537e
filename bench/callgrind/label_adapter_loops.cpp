// SPDX-License-Identifier: MIT
// Loops of N calls for counting instructions with callgrind, as loops.c
// does for the library's calls: a silent report under labels and with a
// label around it, and the calls GDAL and libcurl make of a bare progress
// function and of the adapters. Each case runs in bench_loop_<case>.
//
// Usage: bench_label_adapter_loops <case> <N>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#ifdef OSTD_BENCH_HAVE_GDAL
#    include "ostd/progress/adapters/gdal.hpp"
#endif
#ifdef OSTD_BENCH_HAVE_CURL
#    include "ostd/progress/adapters/curl.hpp"
#endif

namespace progress = ostd::progress;

namespace {
constexpr double kHugeEstimate = 1e18; // no report of a loop moves the fraction

// The value read through a volatile: the loops cannot be specialised for it.
template <class T> T opaque(T value) {
    volatile T source = value;
    return source;
}
} // namespace

extern "C" {

__attribute__((noinline)) void bench_loop_label_report(const ostd_progressTrackerBlock *block, long n) {
    const progress::LabelScope job{"checksum tree"};
    const progress::LabelScope folder{"src"};
    const progress::LabelScope file{"src/main.c"};
    for (long i = 0; i < n; ++i)
        ostd_progressTrackerBlock_reportWork(block, 1.0);
}

__attribute__((noinline)) void bench_loop_label_around(const ostd_progressTrackerBlock *block, long n) {
    for (long i = 0; i < n; ++i) {
        const progress::LabelScope item{"src/main.c"};
        ostd_progressTrackerBlock_reportWork(block, 1.0);
    }
}

#ifdef OSTD_BENCH_HAVE_GDAL
__attribute__((noinline)) int CPL_STDCALL bareGdalProgress(double, const char *, void *data) { return data != nullptr; }

__attribute__((noinline)) void bench_loop_gdal(GDALProgressFunc function, void *argument, const char *message, long n) {
    for (long i = 0; i < n; ++i)
        function(static_cast<double>(i + 1) / kHugeEstimate, message, argument);
}
#endif

#ifdef OSTD_BENCH_HAVE_CURL
__attribute__((noinline)) int bareTransferInfo(void *data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return data == nullptr;
}

__attribute__((noinline)) void bench_loop_curl(curl_xferinfo_callback function, void *argument, long n) {
    for (long i = 0; i < n; ++i)
        function(argument, curl_off_t{1} << 60, i + 1, 0, 0);
}
#endif

} // extern "C"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s label_report|label_around|gdal_bare|gdal_adapter|gdal_message|curl_bare|"
                     "curl_adapter N\n",
                     argv[0]);
        return 2;
    }
    const std::string_view which = argv[1];
    const long n = std::atol(argv[2]);
    progress::Callback<int (*)(float)> callback{[](float) { return 0; }};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(kHugeEstimate);
    int data = 0;

    if (which == "label_report") {
        bench_loop_label_report(&block.native(), n);
#ifdef OSTD_BENCH_HAVE_GDAL
    } else if (which == "gdal_bare") {
        bench_loop_gdal(opaque<GDALProgressFunc>(bareGdalProgress), &data, nullptr, n);
    } else if (which == "gdal_adapter" || which == "gdal_message") {
        progress::gdal::BlockProgress reporting{block, kHugeEstimate};
        bench_loop_gdal(opaque(reporting.function()), reporting.argument(),
                        which == "gdal_message" ? "Processing input [1/1]" : nullptr, n);
#endif
#ifdef OSTD_BENCH_HAVE_CURL
    } else if (which == "curl_bare") {
        bench_loop_curl(opaque<curl_xferinfo_callback>(bareTransferInfo), &data, n);
    } else if (which == "curl_adapter") {
        progress::curl::TransferProgress reporting{block, kHugeEstimate};
        bench_loop_curl(opaque(reporting.function()), reporting.argument(), n);
#endif
    } else if (which == "label_around") {
        bench_loop_label_around(&block.native(), n);
    } else {
        std::fprintf(stderr, "unknown or not built: %s\n", argv[1]);
        return 2;
    }
    return 0;
}
