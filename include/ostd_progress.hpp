// SPDX-License-Identifier: MIT
/*
 * ostd_progress.hpp: moved to <ostd/progress/core.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress.hpp has moved: include <ostd/progress/core.hpp>")
#endif
#include "ostd/progress/core.hpp"
