/* SPDX-License-Identifier: MIT */
/* A client written to the interface's declarations as published: the
 * callback takes a modifiable record, and the callback block's member is a
 * plain pointer. Built with -Werror in C and in C++ (the same source). */
#include <stdio.h>

#include "ostd_progress.h"

static int g_calls = 0;
static float g_last = -2.0f;

static int32_t OSTD_CALL onProgress(ostd_progress *progress) {
    ++g_calls;
    g_last = progress->value;
    return 0;
}

int main(void) {
    ostd_progressCallback callback;
    ostd_progressCallbackBlock listening;
    ostd_progressTrackerBlock block;
    ostd_progressCallbackFn *function = onProgress;
    ostd_progressCallback *remembered = NULL;

    ostd_progressCallback_construct(&callback);
    callback.function = function;
    if (ostd_progressCallbackBlock_constructEnter(&listening, &callback) < 0) return 1;
    remembered = listening.callback; /* the record given to enter */
    if (remembered != &callback) {
        fprintf(stderr, "the block does not remember the record given to enter\n");
        return 1;
    }
    if (ostd_progressTrackerBlock_constructEnter(&block, 1.0, NULL) < 0) return 1;
    ostd_progressTrackerBlock_reportEstimate(&block, 2.0);
    ostd_progressTrackerBlock_reportWork(&block, 1.0);
    ostd_progressTrackerBlock_destruct(&block);
    ostd_progressCallbackBlock_destruct(&listening);
    /* start (0.0), the work report (0.5), the end (1.0); the estimate report
     * leaves the fraction at 0.0 and sends nothing */
    if (g_calls != 3 || g_last != 1.0f) {
        fprintf(stderr, "calls %d, last value %f\n", g_calls, (double)g_last);
        return 1;
    }
    return 0;
}
