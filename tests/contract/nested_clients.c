/* SPDX-License-Identifier: MIT */
/* Two clients nested on one thread, in C: once the inner one has left, a
 * notification that no start of its own precedes (a report through a block
 * entered outermost in mode none) reaches the outer client with the outer
 * client's own params, never the departed inner client's. */
#include <stdio.h>

#include "ostd_progress.h"

typedef struct Client {
    int calls;
} Client;

static const void *g_handed = NULL; /* the userPointer the last callback was handed */

/* Each client counts its calls through the pointer it is handed. */
static int32_t OSTD_CALL onProgress(ostd_progress *progress) {
    Client *client = (Client *)progress->params.userPointer;
    g_handed = client;
    if (client != NULL) ++client->calls;
    return 0;
}

static int runInner(void) {
    Client inner = {0};
    ostd_progressCallback callback;
    ostd_progressCallbackBlock listening;
    ostd_progressTrackerBlock work;
    ostd_progressCallback_construct(&callback);
    callback.function = onProgress;
    callback.params.userPointer = &inner;
    if (ostd_progressCallbackBlock_constructEnter(&listening, &callback) < 0) return 1;
    if (ostd_progressTrackerBlock_constructEnter(&work, 1.0, NULL) < 0) return 1;
    ostd_progressTrackerBlock_destruct(&work);
    ostd_progressCallbackBlock_destruct(&listening);
    return g_handed == &inner ? 0 : 1;
}

int main(void) {
    Client outer = {0};
    ostd_progressCallback callback;
    ostd_progressCallbackBlock listening;
    ostd_progressTrackerBlock untracked;

    ostd_progressCallback_construct(&callback);
    callback.function = onProgress;
    callback.params.userPointer = &outer;
    if (ostd_progressCallbackBlock_constructEnter(&listening, &callback) < 0) return 1;
    if (runInner() != 0) {
        fprintf(stderr, "the inner client was not handed its own params\n");
        return 1;
    }

    g_handed = NULL;
    if (ostd_progressTrackerBlock_constructEnterMode(&untracked, 1.0, OSTD_PROGRESS_MODE_NONE, NULL) < 0) return 1;
    if (ostd_progressTrackerBlock_reportEstimate(&untracked, 1.0) < 0) return 1;
    ostd_progressTrackerBlock_destruct(&untracked);
    ostd_progressCallbackBlock_destruct(&listening);

    if (g_handed != &outer || outer.calls != 1) {
        fprintf(stderr, "the outer client was handed %p, not its own %p\n", (void *)g_handed, (void *)&outer);
        return 1;
    }
    return 0;
}
