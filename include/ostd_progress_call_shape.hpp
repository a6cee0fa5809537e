// SPDX-License-Identifier: MIT
/*
 * ostd_progress_call_shape.hpp: moved to <ostd/progress/detail/call_shape.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_call_shape.hpp has moved: include <ostd/progress/detail/call_shape.hpp>")
#endif
#include "ostd/progress/detail/call_shape.hpp"
