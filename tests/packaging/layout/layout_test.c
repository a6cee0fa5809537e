/* SPDX-License-Identifier: MIT */
/* The records crossing the library's boundary, seen from C11: size and every
 * field offset with natural alignment on a 64-bit target, checked at compile
 * time, and at run time against what the compiled library writes. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "orbsys.h"
#include "ostd_progress.h"

/* Stops the build on a mismatch, naming the type in the message. The size also covers padding
   after the last field, which offsets alone would not show. */
#define LAYOUT(type, size) _Static_assert(sizeof(type) == (size), "size of " #type)
#define AT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field)

/* With 4-byte pointers the offsets below could not hold, so such a build stops with this message. */
_Static_assert(sizeof(void *) == 8, "the layouts below are those of 64-bit targets");

LAYOUT(ostd_progressParams, 16);
AT(ostd_progressParams, userValue1, 0);
AT(ostd_progressParams, userValue2, 4);
AT(ostd_progressParams, userPointer, 8);

/* An 8-byte function pointer followed by the 16 bytes of params: 8 + 16 = 24. */
LAYOUT(ostd_progressCallback, 24);
AT(ostd_progressCallback, function, 0);
AT(ostd_progressCallback, params, 8);

/* The float takes 4 bytes and 4 bytes of padding follow, because params holds a pointer and must
   start at a multiple of 8. */
LAYOUT(ostd_progress, 24);
AT(ostd_progress, value, 0);
AT(ostd_progress, params, 8);

/* The nested records account for the gaps: callback covers bytes 8 to 31 and progress 48 to 71, so
   reportThreshold follows at 72. */
LAYOUT(ostd_progressTracker, 88);
AT(ostd_progressTracker, mode, 0);
AT(ostd_progressTracker, callback, 8);
AT(ostd_progressTracker, workDone, 32);
AT(ostd_progressTracker, workEstimate, 40);
AT(ostd_progressTracker, progress, 48);
AT(ostd_progressTracker, reportThreshold, 72);
AT(ostd_progressTracker, depth, 76);
AT(ostd_progressTracker, levelBuffer, 80);

/* The saved callback is a whole 24-byte record, from 32 to 55. The 4-byte savedMode ends at 60,
   and padding brings the size to 64. */
LAYOUT(ostd_progressCallbackBlock, 64);
AT(ostd_progressCallbackBlock, entered, 0);
AT(ostd_progressCallbackBlock, callback, 8);
AT(ostd_progressCallbackBlock, installed, 16);
AT(ostd_progressCallbackBlock, tracker, 24);
AT(ostd_progressCallbackBlock, savedCallback, 32);
AT(ostd_progressCallbackBlock, savedMode, 56);

/* The three tracker blocks share one layout. The last line has no semicolon, since each use
   supplies it. */
#define TRACKER_BLOCK_LAYOUT(type)                                                                                     \
    LAYOUT(type, 24);                                                                                                  \
    AT(type, entered, 0);                                                                                              \
    AT(type, tracker, 8);                                                                                              \
    AT(type, savedMode, 16);                                                                                           \
    AT(type, mode, 20)
TRACKER_BLOCK_LAYOUT(ostd_progressTrackerBlock);
TRACKER_BLOCK_LAYOUT(ostd_progressTrackerEstimateBlock);
TRACKER_BLOCK_LAYOUT(ostd_progressTrackerModeBlock);

LAYOUT(osys_cleanupEntry, 24);
AT(osys_cleanupEntry, order, 0);
AT(osys_cleanupEntry, kind, 4);
AT(osys_cleanupEntry, object, 8);
AT(osys_cleanupEntry, destroy, 16);

/* C leaves the width of an enumeration to the compiler, and the run-time checks below compare
   modes as 4 bytes. */
LAYOUT(ostd_progressMode, 4);

/* Mismatches are counted, not fatal, so one run reports them all; main turns the count into the
   exit code. */
static int failures = 0;

/* Compares raw bytes at a literal offset instead of naming a field, so this compiler's own idea of
   the record plays no part. */
static void expectBytes(const char *what, const void *record, size_t offset, const void *expected, size_t width) {
    if (memcmp((const unsigned char *)record + offset, expected, width) != 0) {
        fprintf(stderr, "%s: unexpected bytes at offset %zu\n", what, offset);
        ++failures;
    }
}

static int32_t OSTD_CALL fromC(ostd_progress *progress) {
    (void)progress;
    return 0;
}

/* The runner hands over the entry's object pointer, so the counter shows both that the function
   was reached and that object was read from the right place. */
static int32_t OSYS_CALL countUndo(void *counter) {
    ++*(int32_t *)counter;
    return 0;
}

/* The library fills its records by its own view of the layout; read them back
 * byte by byte at the offsets above. */
int main(void) {
    unsigned char tracker[sizeof(ostd_progressTracker)];
    /* The fill makes a field the library did not write stand out; on zeroed memory a missing write
       of 0 or NULL would pass. */
    memset(tracker, 0xA5, sizeof tracker);
    if (ostd_progressTracker_construct((ostd_progressTracker *)tracker) != 0) ++failures;
    const float minusOne = -1.0f;
    /* Compared as a bit pattern, so the float must match exactly. */
    const uint32_t threshold = 0x3C23D70Au;
    const int32_t zero32 = 0;
    const void *null = NULL;
    expectBytes("tracker.mode", tracker, 0, &zero32, 4);
    expectBytes("tracker.progress.value", tracker, 48, &minusOne, 4);
    expectBytes("tracker.reportThreshold", tracker, 72, &threshold, 4);
    expectBytes("tracker.depth", tracker, 76, &zero32, 4);
    expectBytes("tracker.levelBuffer", tracker, 80, &null, 8);

    int pointee = 0;
    /* The two user values differ, so swapped or shifted fields cannot pass. */
    ostd_progressCallback source = {fromC, {0x11111111, 0x22222222, &pointee}};
    unsigned char callback[sizeof(ostd_progressCallback)];
    memset(callback, 0xA5, sizeof callback);
    if (ostd_progressCallback_assignFull((ostd_progressCallback *)callback, &source) != 0) ++failures;
    /* The conversion goes through an integer because ISO C defines no direct one from a function
       pointer to an object pointer. */
    const void *function = (const void *)(uintptr_t)fromC;
    const void *pointer = &pointee;
    expectBytes("callback.function", callback, 0, &function, 8);
    expectBytes("callback.params.userValue1", callback, 8, &source.params.userValue1, 4);
    expectBytes("callback.params.userValue2", callback, 12, &source.params.userValue2, 4);
    expectBytes("callback.params.userPointer", callback, 16, &pointer, 8);

    ostd_progressTrackerBlock block;
    memset(&block, 0xA5, sizeof block);
    /* Neither 0 nor 1, so the 0 expected below proves that the call wrote it. */
    int32_t estimateOnly = 7;
    /* Must run before the callback block is entered: the checks expect a thread without a tracker,
       where estimateOnly comes back 0 although estimate mode is asked for. */
    if (ostd_progressTrackerBlock_constructEnterMode(&block, 1.0, OSTD_PROGRESS_MODE_ESTIMATE, &estimateOnly) != 0)
        ++failures;
    const int32_t one = 1;
    expectBytes("trackerBlock.entered", &block, 0, &one, 4);
    expectBytes("trackerBlock.tracker", &block, 8, &null, 8); /* this thread has no tracker */
    if (estimateOnly != 0) ++failures;
    ostd_progressTrackerBlock_destruct(&block);

    unsigned char client[sizeof(ostd_progressCallbackBlock)];
    memset(client, 0xA5, sizeof client);
    if (ostd_progressCallbackBlock_constructEnter((ostd_progressCallbackBlock *)client, &source) != 0) ++failures;
    const void *sourceAddress = &source;
    expectBytes("callbackBlock.entered", client, 0, &one, 4);
    /* The block keeps the address of source, not only its contents, so source has to outlive the
       block. */
    expectBytes("callbackBlock.callback", client, 8, &sourceAddress, 8);
    expectBytes("callbackBlock.installed", client, 16, &one, 4);
    expectBytes("callbackBlock.savedMode", client, 56, &zero32, 4);
    ostd_progressTracker *threadTracker;
    /* Copies the pointer out of the byte buffer at its literal offset, then follows it to see that
       it leads to a tracker in work mode. */
    memcpy(&threadTracker, client + 24, sizeof threadTracker);
    if (threadTracker == NULL || threadTracker->mode != OSTD_PROGRESS_MODE_WORK) ++failures;
    ostd_progressCallbackBlock_destruct((ostd_progressCallbackBlock *)client);

    /* The system layer's runner reads entries by the same layout. */
    int32_t undone = 0;
    osys_cleanupEntry entries[2];
    memset(entries, 0xA5, sizeof entries);
    /* Both entries share one counter and differ in kind. With status 0 only the first should run,
       leaving undone at 1; a 2 would mean the failure entry ran too, and a 0 that neither did. */
    entries[0] = (osys_cleanupEntry){0, OSYS_CLEANUP_ALWAYS, &undone, countUndo};
    entries[1] = (osys_cleanupEntry){1, OSYS_CLEANUP_ON_FAILURE, &undone, countUndo};
    int32_t count = 2;
    int32_t status = 0;
    osys_cleanupExecute_(entries, &count, &status, -1);
    if (undone != 1 || status != 0) ++failures;

    if (failures != 0) {
        fprintf(stderr, "%d layout checks failed\n", failures);
        return 1;
    }
    puts("record layouts as expected");
    return 0;
}
