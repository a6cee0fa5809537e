// SPDX-License-Identifier: MIT
/*
 * ostd/progress.hpp: every C++ layer that needs only the standard library.
 *
 * Scopes and callbacks, labels, tracked ranges and streams, shares, the
 * roll-up over threads, the UI client and the terminal bar. The layers that
 * need another library (TBB, OpenMP, MPI, Qt, GDAL, libcurl, SQLite) and the
 * forms for code built without exceptions are included by name.
 */
#pragma once

#include "ostd/progress/core.hpp"
#include "ostd/progress/label.hpp"
#include "ostd/progress/track.hpp"
#include "ostd/progress/stream.hpp"
#include "ostd/progress/share.hpp"
#include "ostd/progress/rollup.hpp"
#include "ostd/progress/ui.hpp"
#include "ostd/progress/bar.hpp"
