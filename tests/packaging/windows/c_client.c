/* SPDX-License-Identifier: MIT */
/* A C11 client of the DLLs, as the README shows one: it links the import
 * libraries, installs a callback with the library's calling convention, runs
 * a two-pass operation and then cancels one. Exits 0 when all went as
 * expected, else prints what did not. */
#include <stdio.h>

#include "ostd_progress.h"

enum { kSteps = 10, kMaxSeen = 64 };

static float g_seen[kMaxSeen];
static int g_count;
static int g_failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "c_client: %s\n", what);
        ++g_failures;
    }
}

/* Records every value; cancels with the status in params.userValue1 from the
 * notification numbered params.userValue2 on (0: never). */
static int32_t OSTD_CALL onProgress(ostd_progress *progress) {
    if (g_count < kMaxSeen) g_seen[g_count] = progress->value;
    ++g_count;
    if (progress->params.userValue2 != 0 && g_count >= progress->params.userValue2) return progress->params.userValue1;
    return 0;
}

/* The operation: an estimate pass when it is the outermost one, then kSteps
 * equal pieces of work. Returns the first failure, or the exit's status. */
static int32_t runOperation(void) {
    int32_t needEstimate = 0;
    int32_t estimateOnly = 0;
    int32_t status = ostd_progressGetThreadNeedExtraEstimate(&needEstimate);
    if (status < 0) return status;
    if (needEstimate) {
        ostd_progressTrackerEstimateBlock estimate;
        ostd_progressTrackerBlock pass;
        ostd_progressTrackerEstimateBlock_constructEnter(&estimate);
        ostd_progressTrackerBlock_constructEnter(&pass, 1.0, &estimateOnly);
        check(estimateOnly == 1, "the estimate pass does not run in estimate mode");
        for (int i = 0; i < kSteps; ++i)
            ostd_progressTrackerBlock_reportWork(&pass, 1.0);
        ostd_progressTrackerBlock_destruct(&pass);
        ostd_progressTrackerEstimateBlock_destruct(&estimate);
    }
    ostd_progressTrackerBlock work;
    status = ostd_progressTrackerBlock_constructEnter(&work, 1.0, &estimateOnly);
    for (int i = 0; i < kSteps && status >= 0; ++i)
        status = ostd_progressTrackerBlock_reportWork(&work, 1.0);
    const int32_t ended = ostd_progressTrackerBlock_destruct(&work);
    return status < 0 ? status : ended;
}

static int32_t runWithCallback(int32_t cancelStatus, int32_t cancelAt) {
    ostd_progressCallback callback;
    ostd_progressCallbackBlock block;
    ostd_progressCallback_construct(&callback);
    callback.function = onProgress;
    callback.params.userValue1 = cancelStatus;
    callback.params.userValue2 = cancelAt;
    g_count = 0;
    int32_t status = ostd_progressCallbackBlock_constructEnter(&block, &callback);
    if (status >= 0) status = runOperation();
    ostd_progressCallbackBlock_destruct(&block);
    return status;
}

int main(void) {
    check(runWithCallback(0, 0) == 0, "the operation failed");
    /* 0.0, tenths up to 0.9, the last step capped at 0.9999, then 1.0. */
    check(g_count == kSteps + 2, "wrong number of notifications");
    if (g_count == kSteps + 2) {
        check(g_seen[0] == 0.0f, "the first notification is not 0.0");
        for (int i = 1; i < kSteps; ++i)
            check(g_seen[i] > g_seen[i - 1], "the fractions do not grow");
        check(g_seen[kSteps] == 0.9999f, "the last fraction is not capped at 0.9999");
        check(g_seen[kSteps + 1] == 1.0f, "the end notification is not 1.0");
    }

    /* A negative status from the third notification comes back unchanged;
     * the operation stops reporting, and its block's exit still ends it. */
    check(runWithCallback(-7, 3) == -7, "the cancelling status did not come back");
    check(g_count == 4 && g_seen[3] == 1.0f, "the cancelled work did not end with 1.0 alone");

    int32_t estimateOnly = -1;
    check(ostd_progressGetThreadDoEstimateOnly(&estimateOnly) == 0 && estimateOnly == 0,
          "the thread is left in an estimate pass");
    if (g_failures == 0) puts("c_client: all checks passed");
    return g_failures == 0 ? 0 : 1;
}
