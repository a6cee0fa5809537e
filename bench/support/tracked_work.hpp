// SPDX-License-Identifier: MIT
// What every benchmark of the library needs: a client callback installed on
// the calling thread and an operation's outer tracker block, entered in work
// mode with an estimate so large that the reports measured never move the
// fraction by the threshold.
#pragma once

#include <cstdint>

#include "ostd_progress.h"

namespace bench {

// Calls the library's client callback received on this thread.
inline thread_local std::int64_t g_notifications = 0;

inline int32_t OSTD_CALL countNotification(ostd_progress * /*progress*/) {
    ++g_notifications;
    return 0;
}

// Far beyond any iteration count a benchmark reaches, at one unit a report.
inline constexpr double kHugeEstimate = 1e18;

class CallbackScope {
  public:
    CallbackScope() {
        ostd_progressCallback_construct(&callback_);
        callback_.function = countNotification;
        ostd_progressCallbackBlock_constructEnter(&block_, &callback_);
    }
    ~CallbackScope() { ostd_progressCallbackBlock_destruct(&block_); }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

  private:
    ostd_progressCallback callback_;
    ostd_progressCallbackBlock block_;
};

// A callback block with the operation's outer block entered inside it.
class TrackedWork {
  public:
    explicit TrackedWork(double estimate = kHugeEstimate) {
        ostd_progressTrackerBlock_constructEnter(&outer_, 1.0, nullptr);
        ostd_progressTrackerBlock_reportEstimate(&outer_, estimate);
    }
    ~TrackedWork() { ostd_progressTrackerBlock_destruct(&outer_); }
    TrackedWork(const TrackedWork &) = delete;
    TrackedWork &operator=(const TrackedWork &) = delete;

    ostd_progressTrackerBlock *block() { return &outer_; }

  private:
    CallbackScope callback_;
    ostd_progressTrackerBlock outer_;
};

} // namespace bench
