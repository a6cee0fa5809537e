// SPDX-License-Identifier: MIT
// The cleanup-list runner. Entries are undone last-made first, so an object
// is always torn down before the things it was built from. A list with
// no entries never gets here (see cleanupExecute).
#include "../common/cold_path.hpp"
#include "orbsys_impl.hpp"

namespace orbsys {

namespace {

OSTD_OUT_OF_LINE std::int32_t runEntries(osys_cleanupEntry *first, std::int32_t *count, std::int32_t *status,
                                         std::int32_t keep) noexcept {
    for (std::int32_t i = *count - 1; i >= keep; --i) {
        const osys_cleanupEntry &entry = first[i];
        const bool applies = entry.kind == OSYS_CLEANUP_ALWAYS || (entry.kind == OSYS_CLEANUP_ON_FAILURE && *status < 0);
        if (!applies || entry.destroy == nullptr) continue;
        const std::int32_t undone = entry.destroy(entry.object);
        // A failed undo must not read as success; the first failure wins.
        if (undone < 0 && *status >= 0) *status = undone;
    }
    if (*count > keep) *count = keep;
    return *status;
}

} // namespace

std::int32_t cleanupRun(osys_cleanupEntry *first, std::int32_t *count, std::int32_t *status,
                        std::int32_t stop) noexcept {
    const std::int32_t keep = stop < 0 ? 0 : stop;
    // After success only the always-run entries apply. A constructEnter's
    // list holds on-failure entries alone: found so here, without a frame.
    if (*status >= 0) [[likely]] {
        const osys_cleanupEntry *entry = first + *count;
        const osys_cleanupEntry *const end = first + keep;
        for (; entry > end; --entry) {
            if (entry[-1].kind == OSYS_CLEANUP_ALWAYS) return runEntries(first, count, status, keep);
        }
        if (*count > keep) *count = keep;
        return *status;
    }
    return runEntries(first, count, status, keep);
}

} // namespace orbsys
