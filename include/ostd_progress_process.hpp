// SPDX-License-Identifier: MIT
/*
 * ostd_progress_process.hpp: moved to <ostd/progress/process.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_process.hpp has moved: include <ostd/progress/process.hpp>")
#endif
#include "ostd/progress/process.hpp"
