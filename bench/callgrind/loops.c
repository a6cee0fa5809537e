/* SPDX-License-Identifier: MIT */
/*
 * Loops of N calls for counting instructions with callgrind. Each case runs
 * in a function of its own, named bench_loop_<case>, so that callgrind can
 * collect exactly the loop (--toggle-collect): the loop itself, the calls into
 * the shared library and everything they run, and no set-up.
 *
 * Usage: bench_loops <case> <N>
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../support/inline_limit.h"
#include "ostd_progress.h"

/* main sets up a callback block with countNotification behind it, picks one loop by name, runs it
   n times and then checks how many notifications arrived. Except in enter_exit_outermost, the loop
   runs inside an outer tracker block with a huge estimate and must notify nothing. Those nested
   cases are checked twice, once while the outer block is still open and once after it has ended. A
   wrong count returns 1; a bad argument count or an unknown case returns 2. */
static long g_notifications = 0;

static int32_t OSTD_CALL countNotification(ostd_progress *progress) {
    (void)progress;
    ++g_notifications;
    return 0;
}

/* The loop with nothing in it but a step the compiler must keep. */
__attribute__((noinline)) void bench_loop_empty(long n) {
    for (long i = 0; i < n; ++i)
        __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void bench_loop_limit(bench_totals *totals, long n, double work, double estimate) {
    for (long i = 0; i < n; ++i) {
        bench_inlineReport(totals, work, estimate);
        __asm__ volatile("" ::: "memory"); /* the totals stay in memory */
    }
}

__attribute__((noinline)) void bench_loop_called(bench_totals *totals, long n) {
    for (long i = 0; i < n; ++i)
        bench_calledReport(totals, 1.0, 0.0);
}

__attribute__((noinline)) void bench_loop_report(const ostd_progressTrackerBlock *block, long n) {
    /* Each report adds 1.0 to an estimate of 1e18, so even a billion of them move the fraction by
       only 1e-9 and the client hears nothing. */
    for (long i = 0; i < n; ++i)
        ostd_progressTrackerBlock_reportWork(block, 1.0);
}

/* Two cases share this loop. Under main's outer block the passes are nested and silent; with no
   outer block entered, each pass is the outermost and sends a start and an end. The caller must
   have constructed the block, and each pass leaves it exited and ready to be entered again. */
__attribute__((noinline)) void bench_loop_enter_exit(ostd_progressTrackerBlock *block, long n) {
    int32_t estimateOnly = 0;
    for (long i = 0; i < n; ++i) {
        ostd_progressTrackerBlock_enter(block, 1.0, &estimateOnly);
        ostd_progressTrackerBlock_exit(block);
    }
}

__attribute__((noinline)) void bench_loop_construct_enter_destruct(long n) {
    int32_t estimateOnly = 0;
    for (long i = 0; i < n; ++i) {
        /* Declared inside the loop so that construction and destruction are counted on each pass,
           unlike enter_exit, whose block main constructs once. */
        ostd_progressTrackerBlock block;
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, &estimateOnly);
        ostd_progressTrackerBlock_destruct(&block);
    }
}

__attribute__((noinline)) void bench_loop_query_need_extra_estimate(long n) {
    int32_t needed = 0;
    for (long i = 0; i < n; ++i)
        ostd_progressGetThreadNeedExtraEstimate(&needed);
}

__attribute__((noinline)) void bench_loop_query_do_estimate_only(long n) {
    int32_t estimateOnly = 0;
    for (long i = 0; i < n; ++i)
        ostd_progressGetThreadDoEstimateOnly(&estimateOnly);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr,
                "usage: %s empty|limit|called|report|enter_exit|enter_exit_outermost|"
                "construct_enter_destruct|query_need_extra_estimate|query_do_estimate_only N\n",
                argv[0]);
        return 2;
    }
    const char *which = argv[1];
    /* Text that is not a number gives 0, and the loop then makes no passes. */
    const long n = atol(argv[2]);

    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = countNotification;
    ostd_progressCallbackBlock callbackBlock;
    /* Entered before any tracker block and destructed after the last one, so that the counter
       receives both the start and the end of the outermost block. */
    ostd_progressCallbackBlock_constructEnter(&callbackBlock, &callback);
    ostd_progressTrackerBlock block;
    /* Constructed but not entered here; the two enter_exit cases enter it themselves. */
    ostd_progressTrackerBlock_construct(&block);

    long expected = 0;
    if (strcmp(which, "enter_exit_outermost") == 0) {
        bench_loop_enter_exit(&block, n); /* the only block: start and end each time */
        /* With n = 1000 the count must come to 2000. */
        expected = 2 * n;
    } else {
        ostd_progressTrackerBlock outer;
        ostd_progressTrackerBlock_constructEnter(&outer, 1.0, NULL);
        ostd_progressTrackerBlock_reportEstimate(&outer, 1e18);
        /* Entering the outer block has already sent its start. Clearing the count here leaves only
           what the loop itself sends, which must match an expected count still at 0. */
        g_notifications = 0;
        _Alignas(64) bench_totals totals = {0.0, 1e18, -1.0f, 0.01f};
        if (strcmp(which, "empty") == 0)
            bench_loop_empty(n);
        else if (strcmp(which, "limit") == 0)
            bench_loop_limit(&totals, n, 1.0, 0.0);
        else if (strcmp(which, "called") == 0)
            bench_loop_called(&totals, n);
        else if (strcmp(which, "report") == 0)
            bench_loop_report(&outer, n);
        else if (strcmp(which, "enter_exit") == 0)
            bench_loop_enter_exit(&block, n);
        else if (strcmp(which, "construct_enter_destruct") == 0)
            bench_loop_construct_enter_destruct(n);
        else if (strcmp(which, "query_need_extra_estimate") == 0)
            bench_loop_query_need_extra_estimate(n);
        else if (strcmp(which, "query_do_estimate_only") == 0)
            bench_loop_query_do_estimate_only(n);
        else {
            fprintf(stderr, "unknown case %s\n", which);
            return 2;
        }
        /* Checked before the outer block is destructed, because its end would add a notification
           that the loop did not cause. */
        if (g_notifications != expected) {
            fprintf(stderr, "%s: %ld notifications, expected %ld\n", which, g_notifications, expected);
            return 1;
        }
        ostd_progressTrackerBlock_destruct(&outer);
        expected += 1; /* the outer block's end */
    }
    if (g_notifications != expected) {
        fprintf(stderr, "%s: %ld notifications, expected %ld\n", which, g_notifications, expected);
        return 1;
    }
    ostd_progressCallbackBlock_destruct(&callbackBlock);
    return 0;
}
