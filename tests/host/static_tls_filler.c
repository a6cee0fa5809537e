/* SPDX-License-Identifier: MIT */
/* One of the small libraries the late-load test loads to use up the static
 * thread-local block: its thread-local words are in the initial-exec model,
 * so loading it takes room from the block's surplus or fails. */
#include <stddef.h>
#include <stdint.h>

static __thread __attribute__((tls_model("initial-exec"))) uint64_t filler[OSTD_FILLER_WORDS];

__attribute__((visibility("default"))) size_t ostd_fillerTouch(size_t index) {
    filler[index % OSTD_FILLER_WORDS] += 1;
    return sizeof filler;
}
