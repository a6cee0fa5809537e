/* SPDX-License-Identifier: MIT */
/*
 * ostd_progress: progress reporting for lengthy operations.
 *
 * A client installs a callback for its thread with a callback block, then
 * calls an operation. The operation brackets its work in tracker blocks and
 * reports estimated and done amounts through them. The library keeps the
 * totals per thread and calls the client's callback with 0.0 when the
 * outermost tracked work starts, whenever the fraction done has moved by at
 * least 0.01 since the last value sent, and with 1.0 when that work ends.
 *
 * Statuses: every function returns an int32_t; negative is failure, zero and
 * positive success. The library makes up no statuses: a failure comes from
 * the system layer (orbsys.h) or from the client's callback, unchanged. A
 * callback that returns a negative status (to cancel, say) gets that status
 * back from the enter, report, exit or destruct call that notified it. The
 * blocks then unwind, and the end notification sends 1.0 after a cancel as
 * well: a client that draws a bar tells a cancelled end by its own cancel.
 *
 * Threads: every thread has its own tracker; nothing is locked or shared.
 * A block is entered, reported through and exited on one thread, and blocks
 * are exited in the reverse order of their entry.
 *
 * A thread may end inside its callback: cancelled at a cancellation point
 * the callback reaches or by pthread_exit, which unwind its stack, and on
 * Windows by ExitThread, which unwinds nothing. The library lets the unwind
 * pass its frames. The thread's blocks are then left entered, unless the
 * unwind exits them (cleanup handlers, C++ scopes, which may send the end
 * notification on the way out), and its tracker stays as the notification
 * found it: depth, mode, totals and installed callback. The tracker is
 * released at the thread's end, as at any thread's end.
 *
 * Hazards no call can mend:
 *   - A callback that starts tracked work when it receives the end
 *     notification (1.0) starts outermost work again, whose end calls it
 *     again: the recursion has no bound.
 *   - A block entered twice, or an entered block copied and both copies
 *     exited, leaves the thread's depth wrong (no start or end notification,
 *     or one too early) until ostd_progressResetThread.
 *   - No function is async-signal-safe: a signal handler must call none.
 *
 * Loading: the library and its system layer stay loaded until the process
 * ends, on Linux from their load, on Windows from their first use: unloading
 * them then does nothing, since a thread that used them releases its tracker
 * through them when it ends, and a reload finds the thread-local slot made.
 * They also load into a process whose static thread-local block is full.
 *
 * Arguments are not checked: record pointers and out arguments must be valid.
 */
#ifndef OSTD_PROGRESS_H
#define OSTD_PROGRESS_H

#include <stdint.h>

#define OSTD_PROGRESS_VERSION_MAJOR 1
#define OSTD_PROGRESS_VERSION_MINOR 0
#define OSTD_PROGRESS_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define OSTD_CALL __stdcall
#  if defined(OSTD_PROGRESS_BUILDING)
#    define OSTD_PROGRESS_API __declspec(dllexport)
#  elif defined(OSTD_PROGRESS_STATIC)
#    define OSTD_PROGRESS_API
#  else
#    define OSTD_PROGRESS_API __declspec(dllimport)
#  endif
#else
#  define OSTD_CALL
#  if defined(OSTD_PROGRESS_BUILDING) && defined(__GNUC__)
#    define OSTD_PROGRESS_API __attribute__((visibility("default")))
#  else
#    define OSTD_PROGRESS_API
#  endif
#endif

/* Tracker modes (the int32_t ostd_progressMode). Other values are kept and
 * restored as they are, but count as neither estimate nor work. */
typedef int32_t ostd_progressMode;
#define OSTD_PROGRESS_MODE_NONE 0     /* no tracking: reports are ignored */
#define OSTD_PROGRESS_MODE_ESTIMATE 1 /* estimate pass: every amount grows the estimate */
#define OSTD_PROGRESS_MODE_WORK 2     /* work pass: notifications and fractions */

/* Values the client wants handed back to its callback. */
typedef struct ostd_progressParams {
    int32_t userValue1; /* copied, never read */
    int32_t userValue2; /* copied, never read */
    void *userPointer;  /* copied only by complete copies (assignFull) */
} ostd_progressParams;

/* The record a callback receives: the fraction done and the client's params. */
typedef struct ostd_progress {
    float value;                /* -1.0 before work, 0.0 at start, <= 0.9999 while working, 1.0 at end */
    ostd_progressParams params; /* the installed callback's params: copied at the start, and on restore */
} ostd_progress;

/* The client's callback. A negative status cancels: it comes back from the
 * library call that notified. Called on the thread that reports. */
typedef int32_t OSTD_CALL ostd_progressCallbackFn(ostd_progress *progress);

/* A callback function with its params. */
typedef struct ostd_progressCallback {
    ostd_progressCallbackFn *function; /* null: no callback installed */
    ostd_progressParams params;        /* handed to the callback through ostd_progress */
} ostd_progressCallback;

/* Everything progress tracking on one thread needs. The library keeps one on
 * the heap per thread; clients may also keep their own records. */
typedef struct ostd_progressTracker {
    ostd_progressMode mode;         /* mode of the thread at this moment */
    ostd_progressCallback callback; /* the installed callback */
    double workDone;                /* work reported in work mode since the last reset */
    double workEstimate;            /* estimates, and work reported in estimate mode */
    ostd_progress progress;         /* the record handed to the callback */
    float reportThreshold;          /* smallest change of the fraction sent; 0.01 */
    int32_t depth;                  /* tracker blocks entered and not exited since the last reset */
    void *levelBuffer;              /* owned heap block of depth * 8 bytes, or null; the library never
                                     * fills it, only clones it with the record and releases it */
} ostd_progressTracker;

/* Installs a client's callback on its thread from enter to exit. */
typedef struct ostd_progressCallbackBlock {
    int32_t entered;                     /* 1 from enter to exit */
    ostd_progressCallback *callback;     /* the record given to enter; never read through */
    int32_t installed;                   /* 1 when exit has to restore the saved callback and mode */
    ostd_progressTracker *tracker;       /* the thread's tracker, kept by exit */
    ostd_progressCallback savedCallback; /* the tracker's callback before the block */
    ostd_progressMode savedMode;         /* the tracker's mode before the block */
} ostd_progressCallbackBlock;

/* A scope of tracked work; reports go through it. */
typedef struct ostd_progressTrackerBlock {
    int32_t entered;               /* 1 from enter to exit */
    ostd_progressTracker *tracker; /* the tracker worked on, or null */
    ostd_progressMode savedMode;   /* mode before entry: restored at exit, used for reports */
    ostd_progressMode mode;        /* mode the block put the tracker in */
} ostd_progressTrackerBlock;

/* A scope that runs nested code as an estimate pass. Same layout. */
typedef struct ostd_progressTrackerEstimateBlock {
    int32_t entered;
    ostd_progressTracker *tracker;
    ostd_progressMode savedMode;
    ostd_progressMode mode;
} ostd_progressTrackerEstimateBlock;

/* A scope that runs nested code in a given mode. Same layout. */
typedef struct ostd_progressTrackerModeBlock {
    int32_t entered;
    ostd_progressTracker *tracker;
    ostd_progressMode savedMode;
    ostd_progressMode mode;
} ostd_progressTrackerModeBlock;

/* ---- Params, callback and progress records ---------------------------------
 * Each has the same five operations. construct zeroes every field (returns 0).
 * constructCopy constructs, then makes a plain copy (returns the status after
 * its cleanup). assign makes a plain copy: every userPointer of the
 * destination becomes null. assignFull makes a complete copy, userPointer
 * included. Copying a record onto itself changes nothing. destruct releases
 * nothing and returns 0. */

/* Zeroes the params. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressParams_construct(ostd_progressParams *params);
/* Constructs dst as a plain copy of src (userPointer null). Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressParams_constructCopy(ostd_progressParams *dst,
                                                                      const ostd_progressParams *src);
/* Plain copy: values copied, dst->userPointer null. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressParams_assign(ostd_progressParams *dst,
                                                               const ostd_progressParams *src);
/* Complete copy, userPointer included. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressParams_assignFull(ostd_progressParams *dst,
                                                                   const ostd_progressParams *src);
/* Nothing to release. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressParams_destruct(ostd_progressParams *params);

/* Zeroes the callback record (no function). Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallback_construct(ostd_progressCallback *callback);
/* Constructs dst as a plain copy of src (params.userPointer null). Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallback_constructCopy(ostd_progressCallback *dst,
                                                                        const ostd_progressCallback *src);
/* Plain copy: function and values, params.userPointer null. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallback_assign(ostd_progressCallback *dst,
                                                                 const ostd_progressCallback *src);
/* Complete copy, params.userPointer included. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallback_assignFull(ostd_progressCallback *dst,
                                                                     const ostd_progressCallback *src);
/* Nothing to release. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallback_destruct(ostd_progressCallback *callback);

/* Zeroes the progress record (value 0.0). Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progress_construct(ostd_progress *progress);
/* Constructs dst as a plain copy of src (params.userPointer null). Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progress_constructCopy(ostd_progress *dst, const ostd_progress *src);
/* Plain copy: value and params, params.userPointer null. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progress_assign(ostd_progress *dst, const ostd_progress *src);
/* Complete copy, params.userPointer included. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progress_assignFull(ostd_progress *dst, const ostd_progress *src);
/* Nothing to release. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progress_destruct(ostd_progress *progress);

/* ---- Tracker record ---------------------------------------------------- */

/* Initial state: mode none, no callback, totals 0.0, progress.value -1.0,
 * threshold 0.01, depth 0, no level buffer. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_construct(ostd_progressTracker *tracker);
/* Constructs dst as a plain copy of src, cloning its level buffer. Returns
 * the system layer's failure, with nothing left owned by dst, or 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_constructCopy(ostd_progressTracker *dst,
                                                                       const ostd_progressTracker *src);
/* Plain copy (userPointers null), cloning the level buffer. Returns 0, or the
 * system layer's failure with the other fields copied and dst keeping its
 * own depth and level buffer. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_assign(ostd_progressTracker *dst,
                                                                const ostd_progressTracker *src);
/* Complete copy (userPointers carried), cloning the level buffer. Returns
 * as assign does. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_assignFull(ostd_progressTracker *dst,
                                                                    const ostd_progressTracker *src);
/* Releases the level buffer; touches no other field. Returns that status. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTracker_destruct(ostd_progressTracker *tracker);

/* ---- The calling thread ------------------------------------------------ */

/* Writes 1 to *doEstimateOnly when the thread is in an estimate pass, else 0.
 * Returns 0, or a system-layer failure before writing anything. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressGetThreadDoEstimateOnly(int32_t *doEstimateOnly);
/* Writes 1 to *needExtraEstimate when a callback block has put the thread in
 * work mode and no tracker block is entered yet: the operation about to start
 * is the outermost one and should run its estimate pass first. Else 0.
 * Returns 0, or a system-layer failure before writing anything. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressGetThreadNeedExtraEstimate(int32_t *needExtraEstimate);
/* Clears the thread's totals, progress value (-1.0), params and depth and
 * releases its level buffer; keeps the callback and mode. No tracker: does
 * nothing. Returns 0 or the failure. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressResetThread(void);

/* ---- Callback block ------------------------------------------------------ */

/* Zeroes the block. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_construct(ostd_progressCallbackBlock *block);
/* Creates the thread's tracker if needed. Outside tracked work, clears the
 * totals, saves the tracker's callback and mode, installs a complete copy of
 * *callback (null: none) and switches to work mode; inside tracked work it
 * changes nothing on the tracker. Returns 0 or a system-layer failure. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_enter(ostd_progressCallbackBlock *block,
                                                                     const ostd_progressCallback *callback);
/* Restores the callback and mode saved by enter, if it installed, and gives
 * the tracker's progress record the restored callback's params, so that no
 * later notification hands it this block's. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_exit(ostd_progressCallbackBlock *block);
/* Exits when entered. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_destruct(ostd_progressCallbackBlock *block);
/* Constructs and enters. Returns enter's status; a failed entry leaves the
 * block exited. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressCallbackBlock_constructEnter(
    ostd_progressCallbackBlock *block, const ostd_progressCallback *callback);

/* ---- Tracker block ----------------------------------------------------------
 * An entry ties the block to the thread's tracker, counts one level of depth
 * and, for the outermost block in work mode, sends the start notification
 * (0.0) and returns the callback's status. The exit counts the level off,
 * sends the end notification (1.0) when that outermost work block ends, and
 * restores the mode the block found; it returns 0 or the callback's negative
 * status, and the block is exited either way. On a thread without a tracker
 * every entry succeeds with a null tracker and nothing is counted.
 * `factor` is accepted and unused. `doEstimateOnly`, when not null, receives
 * 1 if the block runs in estimate mode, else 0, written before the start
 * notification. A block entered, even with a failed start notification, must
 * be exited or destructed. */

/* Zeroes the block. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_construct(ostd_progressTrackerBlock *block);
/* Enters in the tracker's current mode. Returns 0, the start notification's
 * status, or a failed thread lookup's (block and flag then untouched). */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_enter(ostd_progressTrackerBlock *block,
                                                                    double factor, int32_t *doEstimateOnly);
/* Enters and switches the tracker to `mode`. Returns as enter does. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_enterMode(ostd_progressTrackerBlock *block,
                                                                        double factor, ostd_progressMode mode,
                                                                        int32_t *doEstimateOnly);
/* Enters on outer's tracker in the mode that was in force outside outer.
 * Makes no thread lookup; returns 0 or the start notification's status. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_enterModeBlock(
    ostd_progressTrackerBlock *block, double factor, const ostd_progressTrackerModeBlock *outer,
    int32_t *doEstimateOnly);
/* Counts the level off, sends the end notification when it is due and
 * restores the mode. Returns 0 or the end notification's negative status;
 * the block is exited either way. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_exit(ostd_progressTrackerBlock *block);
/* Exits when entered, else returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_destruct(ostd_progressTrackerBlock *block);
/* Constructs and enters. Returns enter's status; a failed entry is followed
 * by a destruct, which may send the end notification. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_constructEnter(ostd_progressTrackerBlock *block,
                                                                             double factor,
                                                                             int32_t *doEstimateOnly);
/* Constructs and enterMode. Returns its status; a failed entry is followed
 * by a destruct. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_constructEnterMode(
    ostd_progressTrackerBlock *block, double factor, ostd_progressMode mode, int32_t *doEstimateOnly);
/* Constructs and enterModeBlock. Returns its status; a failed entry is
 * followed by a destruct. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_constructEnterModeBlock(
    ostd_progressTrackerBlock *block, double factor, const ostd_progressTrackerModeBlock *outer,
    int32_t *doEstimateOnly);

/* Reports go to the block's tracker and are accounted in the mode it had
 * when the block was entered. With no callback installed, under mode none or
 * through a block without a tracker they add nothing and return 0. */

/* Adds `amount` to the estimate. In a work pass the fraction may drop and be
 * sent. Returns 0 or the callback's status, unchanged. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_reportEstimate(
    const ostd_progressTrackerBlock *block, double amount);
/* Adds `amount` of work done; in an estimate pass it grows the estimate
 * instead. Sends the fraction (capped at 0.9999) when it has moved by at least
 * the threshold since the last value sent. Returns 0 when nothing is sent,
 * else the callback's status, unchanged. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerBlock_reportWork(const ostd_progressTrackerBlock *block,
                                                                         double amount);

/* ---- Estimate block: runs nested code as an estimate pass ------------------- */

/* Zeroes the block. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_construct(
    ostd_progressTrackerEstimateBlock *block);
/* Enters and switches the tracker to estimate mode; sends nothing. Returns 0
 * or a failed thread lookup's status. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_enter(
    ostd_progressTrackerEstimateBlock *block);
/* Exits and restores the mode found at entry. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_exit(
    ostd_progressTrackerEstimateBlock *block);
/* Exits when entered, else returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_destruct(
    ostd_progressTrackerEstimateBlock *block);
/* Constructs and enters. Returns enter's status; a failed entry is followed
 * by a destruct. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerEstimateBlock_constructEnter(
    ostd_progressTrackerEstimateBlock *block);

/* ---- Mode block: runs nested code in a given mode -------------------------- */

/* Zeroes the block. Returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_construct(ostd_progressTrackerModeBlock *block);
/* Enters and switches the tracker to `mode`; sends the start notification
 * when it is the outermost block and `mode` is work. Returns 0, that
 * notification's status, or a failed thread lookup's. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_enter(ostd_progressTrackerModeBlock *block,
                                                                        ostd_progressMode mode);
/* Exits and restores the mode found at entry; returns 0 or the end
 * notification's negative status. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_exit(ostd_progressTrackerModeBlock *block);
/* Exits when entered, else returns 0. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_destruct(ostd_progressTrackerModeBlock *block);
/* Constructs and enters. Returns enter's status; a failed entry is followed
 * by a destruct, which may send the end notification. */
OSTD_PROGRESS_API int32_t OSTD_CALL ostd_progressTrackerModeBlock_constructEnter(
    ostd_progressTrackerModeBlock *block, ostd_progressMode mode);

#ifdef __cplusplus
}
#endif

#endif /* OSTD_PROGRESS_H */
