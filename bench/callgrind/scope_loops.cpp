// SPDX-License-Identifier: MIT
// Loops of N calls through the C++ layer, for counting instructions with
// callgrind as loops.c does for the C calls, all inside running work whose
// estimate is too large for a report to notify: a TrackerScope made and left
// as an operation's callee writes it, a report through it, a share entered
// and left, and the steps of shares of 100 relayed steps (N steps in all).
// Each case runs in bench_loop_<case>.
//
// Usage: bench_scope_loops <case> <N>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ostd/progress/core.hpp"
#include "ostd/progress/share.hpp"

namespace progress = ostd::progress;

extern "C" {

__attribute__((noinline)) void bench_loop_tracker_scope(long n) {
    for (long i = 0; i < n; ++i) {
        progress::TrackerScope nested;
        __asm__ volatile("" ::"r"(&nested) : "memory");
    }
}

__attribute__((noinline)) void bench_loop_cpp_report(progress::TrackerScope *work, long n) {
    for (long i = 0; i < n; ++i) {
        const progress::Status status = work->reportWork(1.0);
        __asm__ volatile("" ::"r"(status) : "memory");
    }
}

__attribute__((noinline)) void bench_loop_share_enter_exit(progress::TrackerScope *work, long n) {
    for (long i = 0; i < n; ++i) {
        progress::ShareScope share{*work, 1.0};
        __asm__ volatile("" ::"r"(&share) : "memory");
    }
}

// Every step a notification of the sub-operation, relayed into `work`.
__attribute__((noinline)) void bench_loop_share_step(progress::TrackerScope *work, long n) {
    for (long i = 0; i < n; i += 100) {
        progress::ShareScope share{*work, 1.0};
        progress::TrackerScope sub;
        sub.reportEstimate(100.0);
        for (int step = 0; step < 100; ++step)
            sub.reportWork(1.0);
    }
}

} // extern "C"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s tracker_scope|cpp_report|share_enter_exit|share_step N\n", argv[0]);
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
        } else if (std::strcmp(argv[1], "cpp_report") == 0) {
            bench_loop_cpp_report(&outer, n);
        } else if (std::strcmp(argv[1], "share_enter_exit") == 0) {
            bench_loop_share_enter_exit(&outer, n);
        } else if (std::strcmp(argv[1], "share_step") == 0) {
            bench_loop_share_step(&outer, n);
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
