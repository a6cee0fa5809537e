// SPDX-License-Identifier: MIT
/*
 * ostd_progress_openmp.hpp: moved to <ostd/progress/openmp.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_openmp.hpp has moved: include <ostd/progress/openmp.hpp>")
#endif
#include "ostd/progress/openmp.hpp"
