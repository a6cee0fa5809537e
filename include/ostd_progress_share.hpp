// SPDX-License-Identifier: MIT
/*
 * ostd_progress_share.hpp: moved to <ostd/progress/adapters/fraction_share.hpp>. This forwarder keeps old includes compiling
 * for one release; define OSTD_PROGRESS_WARN_MOVED to hear where each moved.
 */
#pragma once
#if defined(OSTD_PROGRESS_WARN_MOVED)
#pragma message("ostd_progress_share.hpp has moved: include <ostd/progress/adapters/fraction_share.hpp>")
#endif
#include "ostd/progress/adapters/fraction_share.hpp"
