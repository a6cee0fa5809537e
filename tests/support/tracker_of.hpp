// SPDX-License-Identifier: MIT
// A callback receives the thread tracker's own progress record, so a test
// finds the tracker from it: one definition for the probe and the clients.
#pragma once

#include <cstddef>

#include "ostd_progress.h"

namespace probe {

inline const ostd_progressTracker *trackerOf(const ostd_progress *progress) {
    return reinterpret_cast<const ostd_progressTracker *>(reinterpret_cast<const char *>(progress) -
                                                          offsetof(ostd_progressTracker, progress));
}

} // namespace probe
