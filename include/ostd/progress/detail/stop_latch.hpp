// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/stop_latch.hpp: the first stop of work that runs on
 * several threads (a roll-up, a parallel loop), and the owner's report that
 * stops it when the client refuses. Nothing here is meant to be used
 * directly.
 */
#ifndef OSTD_PROGRESS_STOP_LATCH_HPP
#define OSTD_PROGRESS_STOP_LATCH_HPP

#include <atomic>
#include <exception>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/status.hpp"

namespace ostd::progress::detail {

// What an exception_ptr holds, as a status: the Error's negative one, else
// `otherwise`.
inline Status statusOf(const std::exception_ptr &failure, Status otherwise) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const Error &error) {
        return error.status() < 0 ? error.status() : otherwise;
    } catch (...) {
        return otherwise;
    }
}

/* First stop wins: 0 until a stop, then that stop's status and failure for
 * good. Any thread may stop it or read it.
 *
 * The memory orders. The claim is an exchange: exactly one caller wins it
 * and writes the failure, the others leave at once without touching it; the
 * claim publishes nothing itself, so acquire-release is plenty. The status
 * is stored after the failure and is what publishes it: a reader that sees
 * a status sees the failure (release, acquire). The status is seq_cst on
 * both sides because the roll-up pairs it with counters of its own in
 * store-then-load handshakes that acquire-release cannot order: a part
 * counts its start, then reads the status; the owner, once it sees the
 * status, counts the parts started and waits for those. In the one total
 * order of seq_cst, a part that read "not stopped" has its start counted
 * before the stop, so before the owner's count: it is waited for. Under
 * acquire-release both could miss the other, and the owner leave while a
 * part runs. The cost is nothing on the read side (a seq_cst load is the
 * acquire load's instruction on x86-64 and AArch64) and one fence at the
 * one stop. */
class StopLatch {
  public:
    StopLatch() noexcept = default;
    StopLatch(const StopLatch &) = delete;
    StopLatch &operator=(const StopLatch &) = delete;

    /* 0, or the first stop's status. */
    Status status() const noexcept { return status_.load(std::memory_order_seq_cst); }
    bool stopped() const noexcept { return status() != 0; }
    /* For a thread's stop link: progress::stopStatus() reads it there. */
    const std::atomic<Status> *flag() const noexcept { return &status_; }

    /* Stops with `status` (a status that is not negative stops with
     * kStatusPartsStopped: a stop is never lost as a success) and keeps
     * `failure` to rethrow, unless something stopped first; true when this
     * call made the stop. */
    bool stop(Status status, std::exception_ptr failure) noexcept {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
        failure_ = std::move(failure);
        status_.store(status < 0 ? status : kStatusPartsStopped, std::memory_order_seq_cst);
        return true;
    }
    /* What a stop status a thrown exception makes: its Error's status, else
     * kStatusPartsStopped. */
    static Status statusFor(const std::exception_ptr &failure) noexcept {
        return statusOf(failure, kStatusPartsStopped);
    }

    /* Once stopped, on the owner's thread: throws what stopped it, the
     * failure kept or Error with the status. */
    [[noreturn]] void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
        throw Error(status());
    }

  private:
    // Read at every notification of every thread: a line of its own.
    alignas(64) std::atomic<Status> status_{0};
    std::atomic<bool> claimed_{false};
    std::exception_ptr failure_;
};

/* The owner's report of `amount` into `block`, for work that stops instead
 * of throwing at once: true when the client took it; else `stop(status,
 * failure)` is called with the client's negative status and what its
 * callable threw (null for a plain status), and false is returned. Nothing
 * is thrown on the way: the stop is published before anything else runs,
 * so the other threads hear it without waiting for an exception to be made
 * (the first throw of a process is slow). A thread that ends inside the
 * client's callback goes on ending through here. */
template <class Stop> bool reportOrStop(ostd_progressTrackerBlock *block, double amount, Stop &&stop) {
    CallFrame frame; // keeps the client's callable's own exception
    const Status status = ostd_progressTrackerBlock_reportWork(block, amount);
    if (status >= 0) return true;
    stop(status, status == kStatusCallbackThrew && frame.holds() ? frame.take() : nullptr);
    return false;
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_STOP_LATCH_HPP */
