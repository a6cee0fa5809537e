// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/rollup_stop.hpp: how a roll-up stops (ostd/progress/rollup.hpp):
 * the statuses its parts hear (in ostd/progress/status.hpp, with every
 * reserved status) and the latch that keeps the first stop, the one the
 * parallel loops use too.
 */
#ifndef OSTD_PROGRESS_DETAIL_ROLLUP_STOP_HPP
#define OSTD_PROGRESS_DETAIL_ROLLUP_STOP_HPP

#include "ostd/progress/detail/stop_latch.hpp"
#include "ostd/progress/status.hpp"

namespace ostd::progress::detail {

/* The roll-up's stop: the first of the owner's client's cancel, a part's
 * failure, a part's thread ending, the owner leaving, stands; the parts read
 * its status at every notification. */
using RollUpStop = StopLatch;

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_ROLLUP_STOP_HPP */
