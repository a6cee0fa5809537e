// SPDX-License-Identifier: MIT
/*
 * ostd_progress_tbb.hpp: moved to <ostd/progress/tbb.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_tbb.hpp has moved: include <ostd/progress/tbb.hpp>")
#endif
#include "ostd/progress/tbb.hpp"
