/* SPDX-License-Identifier: MIT */
/* The limit's arithmetic behind a shared-library call, to show what the call
 * alone costs. */
#include "inline_limit.h"

__attribute__((visibility("default"))) int bench_calledReport(bench_totals *totals, double work, double estimate) {
    return bench_inlineReport(totals, work, estimate);
}
