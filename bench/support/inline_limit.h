/* SPDX-License-Identifier: MIT */
/*
 * The limit every figure is divided by: the arithmetic of one report and
 * nothing else. Two additions, a division, a cap and a compare against the
 * last value sent, on totals kept in memory. Plain C, so that the benchmark
 * and the instruction-count drivers share it.
 */
#ifndef BENCH_INLINE_LIMIT_H
#define BENCH_INLINE_LIMIT_H

#include <math.h>

typedef struct bench_totals {
    double done;
    double estimate;
    float last;
    float threshold;
} bench_totals;

static inline int bench_inlineReport(bench_totals *totals, double work, double estimate) {
    totals->estimate += estimate;
    totals->done += work;
    const double quotient = totals->done / totals->estimate;
    const float fraction = quotient >= (double)0.9999f ? 0.9999f : (float)quotient;
    if (!(fabsf(fraction - totals->last) >= totals->threshold)) return 0;
    totals->last = fraction;
    return 1;
}

#ifdef __cplusplus
extern "C" {
#endif

/* The same arithmetic behind an exported function of a shared library. */
int bench_calledReport(bench_totals *totals, double work, double estimate);

#ifdef __cplusplus
}
#endif

#endif
