// SPDX-License-Identifier: MIT
// Loops of N nesting levels through the C++ layer, for counting
// instructions with callgrind as loops.c does for the C calls: a
// TrackerScope made and left inside running work, as an operation's callee
// writes it. Each case runs in bench_loop_<case>.
//
// Usage: bench_scope_loops <case> <N>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostd/progress/core.hpp"

namespace progress = ostd::progress;

extern "C" {

__attribute__((noinline)) void bench_loop_tracker_scope(long n) {
    for (long i = 0; i < n; ++i) {
        progress::TrackerScope nested;
        __asm__ volatile("" ::"r"(&nested) : "memory");
    }
}

} // extern "C"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s tracker_scope N\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[2]);
    long notifications = 0;
    progress::Callback counter{[&](float) { ++notifications; }};
    progress::CallbackScope listening{counter};
    {
        progress::TrackerScope outer;
        outer.reportEstimate(1e18);
        if (std::strcmp(argv[1], "tracker_scope") == 0) {
            bench_loop_tracker_scope(n);
        } else {
            std::fprintf(stderr, "unknown case %s\n", argv[1]);
            return 2;
        }
    }
    // The outer scope's start and end, and nothing from the nested ones.
    if (notifications != 2) {
        std::fprintf(stderr, "%ld notifications, expected 2\n", notifications);
        return 1;
    }
    return 0;
}
