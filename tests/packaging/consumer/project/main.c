/* SPDX-License-Identifier: MIT */
/* A C client and a C operation: the operation runs as the two-pass scheme,
 * the client counts the notifications it receives. */
#include <stdio.h>

#include "ostd_progress.h"

/* What the client learns through its callback: userPointer leads onProgress here, and main reads
   it once the callback block has been left. */
typedef struct Seen {
    int count;
    float first;
    float last;
} Seen;

static int32_t OSTD_CALL onProgress(ostd_progress *progress) {
    Seen *seen = (Seen *)progress->params.userPointer;
    /* The old count is tested before the increment, so only the first notification sets first,
       while last is overwritten every time. */
    if (seen->count++ == 0) seen->first = progress->value;
    seen->last = progress->value;
    return 0;
}

/* Processes `items` items of work, one unit each. */
static int32_t processItems(int items) {
    int32_t needEstimate = 0;
    int32_t status = ostd_progressGetThreadNeedExtraEstimate(&needEstimate);
    if (status < 0) return status;
    /* When an estimate is wanted, a first pass announces the total, here 1000 units, and does no
       work. The two blocks are left in the reverse order of their entry, and the work pass below
       then enters a block of its own. */
    if (needEstimate) {
        ostd_progressTrackerEstimateBlock estimating;
        ostd_progressTrackerBlock block;
        ostd_progressTrackerEstimateBlock_constructEnter(&estimating);
        ostd_progressTrackerBlock_constructEnter(&block, 1.0, NULL);
        ostd_progressTrackerBlock_reportEstimate(&block, (double)items);
        ostd_progressTrackerBlock_destruct(&block);
        ostd_progressTrackerEstimateBlock_destruct(&estimating);
    }
    ostd_progressTrackerBlock block;
    status = ostd_progressTrackerBlock_constructEnter(&block, 1.0, NULL);
    /* A negative status, from entering the block or from a report, stops the loop before the next
       item. */
    for (int i = 0; i < items && status >= 0; ++i)
        status = ostd_progressTrackerBlock_reportWork(&block, 1.0);
    /* The block is left even after a failure. The earlier negative status is the one returned; the
       exit's own status counts only when the work went through. */
    const int32_t ended = ostd_progressTrackerBlock_destruct(&block);
    return status < 0 ? status : ended;
}

int main(void) {
    Seen seen = {0, -1.0f, -1.0f};
    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = onProgress;
    callback.params.userPointer = &seen;

    ostd_progressCallbackBlock listening;
    int32_t status = ostd_progressCallbackBlock_constructEnter(&listening, &callback);
    if (status >= 0) status = processItems(1000);
    ostd_progressCallbackBlock_destruct(&listening);

    /* The fields start at -1, a value no check accepts, so a callback that never ran fails here.
       Three is the least that shows a start, something in between and an end. */
    if (status < 0 || seen.count < 3 || seen.first != 0.0f || seen.last != 1.0f) {
        fprintf(stderr, "consumer_c: status %d, %d notifications from %g to %g\n", (int)status, seen.count,
                (double)seen.first, (double)seen.last);
        return 1;
    }
    printf("consumer_c: %d notifications, 0 to 1\n", seen.count);
    return 0;
}
