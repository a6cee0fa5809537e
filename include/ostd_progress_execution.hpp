// SPDX-License-Identifier: MIT
/*
 * ostd_progress_execution.hpp: moved to <ostd/progress/execution.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_execution.hpp has moved: include <ostd/progress/execution.hpp>")
#endif
#include "ostd/progress/execution.hpp"
