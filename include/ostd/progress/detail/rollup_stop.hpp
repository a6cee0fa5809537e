// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/rollup_stop.hpp: how a roll-up stops (ostd/progress/rollup.hpp):
 * the statuses its parts hear, and the latch that keeps the first stop.
 * Internal but for the two statuses, which are the roll-up's public surface.
 */
#ifndef OSTD_PROGRESS_DETAIL_ROLLUP_STOP_HPP
#define OSTD_PROGRESS_DETAIL_ROLLUP_STOP_HPP

#include <atomic>
#include <exception>
#include <limits>
#include <utility>

#include "ostd/progress/core.hpp"

namespace ostd::progress {

/* What the parts' notifications return once a part has thrown something
 * other than Error, or the roll-up was destroyed without a wait. */
inline constexpr Status kStatusPartsStopped = std::numeric_limits<Status>::min() + 1;
/* The status of a roll-up stopped because a part's thread ended inside the
 * part's work (pthread_exit, a cancellation reached there). */
inline constexpr Status kStatusPartThreadEnded = std::numeric_limits<Status>::min() + 2;

} // namespace ostd::progress

namespace ostd::progress::detail {

// Reads what an exception_ptr holds as a status: the Error's, else the
// status given for any other exception.
inline Status statusOf(const std::exception_ptr &failure, Status otherwise) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.status() < 0 ? error.status() : otherwise;
    } catch (...) {
        return otherwise;
    }
}

/* The roll-up's stop: the first of the owner's client's cancel, a part's
 * failure, a part's thread ending, the owner leaving, stands; the parts read
 * its status at every notification. */
class RollUpStop {
  public:
    Status status() const noexcept { return status_.load(std::memory_order_seq_cst); }
    /* The link a part's thread hears while it runs the part's work. */
    const std::atomic<Status> *flag() const noexcept { return &status_; }

    /* Stops unless something already did; true when this did. */
    bool stop(Status status, std::exception_ptr failure) noexcept {
        if (claimed_.exchange(true)) return false;
        failure_ = std::move(failure);
        status_.store(status, std::memory_order_seq_cst);
        return true;
    }

    /* Once stopped, and every part has ended: what stopped it, thrown. */
    [[noreturn]] void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
        throw Error(status());
    }

  private:
    std::atomic<Status> status_{0};
    std::atomic<bool> claimed_{false};
    std::exception_ptr failure_;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_ROLLUP_STOP_HPP */
