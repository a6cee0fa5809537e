// SPDX-License-Identifier: MIT
/*
 * ostd_progress_indeterminate.hpp: moved to <ostd/progress/track.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_indeterminate.hpp has moved: include <ostd/progress/track.hpp>")
#endif
#include "ostd/progress/track.hpp"
