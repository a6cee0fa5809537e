/* SPDX-License-Identifier: MIT */
/*
 * orbsys: the small system layer under ostd_progress.
 *
 * It gives the library heap blocks, thread-local slots with a per-thread
 * destroy function, a once-guard for one-time initialisation, and a runner
 * for stack-local cleanup lists.
 *
 * Rules every function keeps:
 *   - A status is an int32_t: negative is failure, zero and positive success.
 *   - Out arguments and owner addresses must be valid; they are not checked.
 *   - A function that fails leaves its out arguments as they were, unless
 *     its comment says otherwise.
 *   - Nothing here logs or locks on a hot path.
 *   - Keys and once-guards live in the caller. The layer's own state is a
 *     per-thread cache of the slot read last and, on Windows, the thread-end
 *     function its slots share and the modules it keeps loaded; none of it
 *     is torn down, as the libraries stay loaded once used.
 */
#ifndef OSYS_H
#define OSYS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define OSYS_CALL __stdcall
#  if defined(OSYS_BUILDING)
#    define OSYS_API __declspec(dllexport)
#  elif defined(OSYS_STATIC)
#    define OSYS_API
#  else
#    define OSYS_API __declspec(dllimport)
#  endif
#else
#  define OSYS_CALL
#  if defined(OSYS_BUILDING) && defined(__GNUC__)
#    define OSYS_API __attribute__((visibility("default")))
#  else
#    define OSYS_API
#  endif
#endif

/* Failure statuses of the system layer. */
#define OSYS_STATUS_OUT_OF_MEMORY (-12)   /* the heap could not supply a block */
#define OSYS_STATUS_INVALID_ARGUMENT (-22) /* a size or count out of range */
#define OSYS_STATUS_THREAD_SLOT (-11)     /* a thread-local key or slot failed */

/* Heap blocks are aligned to this many bytes, so that blocks owned by
 * different threads never share a cache line. */
#define OSYS_MEMORY_ALIGNMENT 64

/* Destroy function of a cleanup entry or of a thread-local slot. */
typedef int32_t(OSYS_CALL *osys_destroyFn)(void *object);

/* Cleanup entry kinds. */
#define OSYS_CLEANUP_ON_FAILURE 0x22 /* destroy runs only when the status is negative */
#define OSYS_CLEANUP_ALWAYS 0x21     /* destroy runs on every run */

/* One entry of a caller-local cleanup list (24 bytes on 64-bit targets). */
typedef struct osys_cleanupEntry {
    int32_t order;          /* position in its list, from 0 */
    int32_t kind;           /* OSYS_CLEANUP_ON_FAILURE or OSYS_CLEANUP_ALWAYS */
    void *object;           /* handed to destroy */
    osys_destroyFn destroy; /* undoes one step */
} osys_cleanupEntry;

/* Allocates a block of `size` bytes (a size of 0 gives a valid unique block)
 * into *block. Returns 0, or OSYS_STATUS_OUT_OF_MEMORY leaving *block alone. */
OSYS_API int32_t OSYS_CALL osys_memory_alloc_internal(size_t size, void **block);

/* Releases *block and sets it to null; a null *block is accepted. Returns 0. */
OSYS_API int32_t OSYS_CALL osys_memory_free_internal(void **block);

/* Replaces *destination with a new copy of `size` bytes of `source`, then
 * releases the block *destination held before, so copying into an owner never
 * leaks. A null source or a size of 0 releases the old block and leaves
 * *destination null (returns 0). A negative size allocates nothing, leaves
 * *destination as it is and returns OSYS_STATUS_INVALID_ARGUMENT; a failed
 * allocation does the same with OSYS_STATUS_OUT_OF_MEMORY. */
OSYS_API int32_t OSYS_CALL osys_memory_clone_internal(int64_t size, const void *source,
                                                      void **destination);

/* Allocates the thread-local key *key once per process. *once is the caller's
 * guard, initially 0; threads racing here wait for the one that allocates.
 * Cheap after the first success, so callers call it before every lookup.
 * Returns 0, or OSYS_STATUS_THREAD_SLOT (the guard then lets a later call try
 * again). */
OSYS_API int32_t OSYS_CALL osys_threadLocal_alloc(uint32_t *key, int32_t *once);

/* Writes the calling thread's value for `key` to *value, null when none was
 * set. Returns 0. */
OSYS_API int32_t OSYS_CALL osys_threadLocal_getValue(uint32_t key, void **value);

/* Stores `value` for the calling thread. When the thread ends with a non-null
 * value, `destroy` is called with the address of a variable holding it. A
 * null value clears the slot and registers nothing. Returns 0, or
 * OSYS_STATUS_THREAD_SLOT / OSYS_STATUS_OUT_OF_MEMORY with the slot unchanged.
 * A destroy that fails at thread end is called again while the platform
 * repeats its thread-end pass (a few times at most); after that the value is
 * left to the platform. */
OSYS_API int32_t OSYS_CALL osys_threadLocal_setValuePtr(uint32_t key, void *value,
                                                        osys_destroyFn destroy);

/* Runs a cleanup list: the entries first[0..*count) that apply, last-made
 * first. OSYS_CLEANUP_ALWAYS entries always run; OSYS_CLEANUP_ON_FAILURE
 * entries run only while *status is negative. `stop` is -1 to run the whole
 * list; a value n >= 0 runs only the entries at positions n and above, as an
 * undo back to a checkpoint. *count is left at the number of entries not run.
 *
 * A failing destroy: when *status is still non-negative its failure becomes
 * *status (a failed undo is never reported as success); when *status is
 * already negative the first failure is kept. Later entries run either way.
 * Returns *status as it leaves it. */
OSYS_API int32_t OSYS_CALL osys_cleanupExecute_(osys_cleanupEntry *first, int32_t *count,
                                                int32_t *status, int32_t stop);

#ifdef __cplusplus
}
#endif

#endif /* OSYS_H */
