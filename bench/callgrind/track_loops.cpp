// SPDX-License-Identifier: MIT
// track() loops for counting instructions with callgrind, beside the same
// loop plain and reporting by hand into a TrackerScope an item: each the
// outermost operation under a client, over N ints (the nested case: N/1000
// outer items of 1000). Each case runs in bench_loop_<case>; divide by N.
//
// Usage: bench_track_loops <case> <N>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/track.hpp"

namespace progress = ostd::progress;

namespace {
std::vector<int> g_items;
std::vector<std::vector<int>> g_rows;
long g_sum = 0;
} // namespace

extern "C" {

__attribute__((noinline)) void bench_loop_track_plain(long) {
    long sum = 0;
    for (int item : g_items)
        sum += item;
    g_sum = sum;
}

__attribute__((noinline)) void bench_loop_track_flat(long) {
    long sum = 0;
    for (int item : progress::track(g_items))
        sum += item;
    g_sum = sum;
}

__attribute__((noinline)) void bench_loop_track_by_hand(long n) {
    long sum = 0;
    if (progress::threadNeedsExtraEstimate()) progress::resetThread();
    progress::TrackerScope loop;
    loop.reportEstimate(static_cast<double>(n));
    for (int item : g_items) {
        sum += item;
        loop.reportWork(1.0);
    }
    g_sum = sum;
}

__attribute__((noinline)) void bench_loop_track_nested(long) {
    long sum = 0;
    for (const std::vector<int> &row : progress::track(g_rows))
        for (int item : progress::track(row))
            sum += item;
    g_sum = sum;
}

} // extern "C"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s track_plain|track_flat|track_by_hand|track_nested N\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[2]) < 1000 ? 1000 : std::atol(argv[2]) / 1000 * 1000;
    long notifications = 0;
    progress::Callback counter{[&](float) { ++notifications; }};
    progress::CallbackScope listening{counter};
    const char *which = argv[1];
    if (std::strcmp(which, "track_nested") == 0) {
        g_rows.assign(static_cast<std::size_t>(n / 1000), std::vector<int>(1000, 1));
        bench_loop_track_nested(n);
    } else {
        g_items.assign(static_cast<std::size_t>(n), 1);
        if (std::strcmp(which, "track_plain") == 0) {
            bench_loop_track_plain(n);
        } else if (std::strcmp(which, "track_flat") == 0) {
            bench_loop_track_flat(n);
        } else if (std::strcmp(which, "track_by_hand") == 0) {
            bench_loop_track_by_hand(n);
        } else {
            std::fprintf(stderr, "unknown case %s\n", which);
            return 2;
        }
    }
    if (g_sum != n) {
        std::fprintf(stderr, "sum %ld, expected %ld\n", g_sum, n);
        return 1;
    }
    // A tracked loop is heard from its start to its end, in about a hundred steps.
    const bool tracked = std::strcmp(which, "track_plain") != 0;
    if (tracked ? notifications < 90 : notifications != 0) {
        std::fprintf(stderr, "%ld notifications\n", notifications);
        return 1;
    }
    return 0;
}
