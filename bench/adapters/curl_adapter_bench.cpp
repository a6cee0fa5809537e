// SPDX-License-Identifier: MIT
// One call of a transfer-info callback as libcurl makes it (through a
// pointer, with the bytes now and the total): a bare function, against the
// adapter reporting into a block. Nothing is sent to the client.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "../support/opaque.hpp"
#include "../support/tracked_work.hpp"
#include "ostd/progress/adapters/curl.hpp"

namespace {

namespace progress = ostd::progress;

constexpr curl_off_t kTotal = curl_off_t{1} << 60;

__attribute__((noinline)) int bareInfo(void *data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return data == nullptr;
}

void callLikeCurl(benchmark::State &state, curl_xferinfo_callback function, void *argument) {
    const curl_xferinfo_callback info = bench::opaque<curl_xferinfo_callback>(function);
    curl_off_t now = 0;
    for (auto _ : state) {
        now += 1;
        benchmark::DoNotOptimize(info(argument, kTotal, now, 0, 0));
    }
}

void BM_Adapter_CurlBare(benchmark::State &state) {
    int data = 0;
    callLikeCurl(state, bareInfo, &data);
}
BENCHMARK(BM_Adapter_CurlBare);

void BM_Adapter_Curl(benchmark::State &state) {
    progress::Callback<int (*)(float)> callback{[](float) { return 0; }};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(bench::kHugeEstimate);
    progress::curl::TransferProgress reporting{block, bench::kHugeEstimate};
    callLikeCurl(state, reporting.function(), reporting.argument());
}
BENCHMARK(BM_Adapter_Curl);

} // namespace
