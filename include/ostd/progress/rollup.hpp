// SPDX-License-Identifier: MIT
/*
 * ostd/progress/rollup.hpp: one progress for work spread over many threads.
 *
 * The library tracks every thread on its own. A roll-up joins them: on the
 * owner's thread, inside the operation's TrackerScope, it stands for an
 * amount of that block's work that runs elsewhere and hands out parts, each
 * with a weight. A part runs on any thread around any tracked operation,
 * unchanged: the operation sees a listening client of its own, runs its two
 * passes as the outermost operation of that thread, and its notifications
 * carry the part's fraction over to the roll-up. The owner relays the
 * rolled-up fraction into the owner's block as ordinary work reports, so the
 * client's callback runs on the owner's thread only and sees one sequence.
 *
 *     progress::twoPass([&](progress::TrackerScope &block) {
 *         if (block.estimateOnly()) { block.reportEstimate(totalBytes); return; }
 *         progress::RollUp rollUp{block, totalBytes};
 *         rollUp.expectWeight(totalBytes); // optional: the shares are known from the start
 *         for (const File &f : files)
 *             pool.submit([part = rollUp.part(f.size), &f]() mutable { part.run([&] { hashFile(f); }); });
 *         rollUp.wait(); // throws the client's cancel or the first failure
 *     });
 *
 * Weights are shares: a part's fraction times its weight is its contribution,
 * a part that has ended counts in full, and the roll-up relays its amount
 * times the contributions over the total weight. The total is the one the
 * owner declared (expectWeight, or expectParts: a count of parts, those not
 * yet handed out taken at the mean weight so far), never less than the
 * weights handed out; undeclared, it is the weights handed out so far, so an
 * owner that hands out parts as it finds them hears a share of what it has
 * found. Either way the owner's block receives exactly the amount, to the
 * last bit, once every part has ended; the relayed value never moves back.
 *
 * A part's progress is its work's: the fraction of the tracked operation it
 * runs, never moving back; the end of that operation counts the part in
 * full only once run() returns, so work that runs several operations in a
 * row does not count twice. Give such work as a two-pass operation (a
 * callable taking TrackerScope &, run as twoPass): its estimate pass covers
 * them all, and the part moves as over one operation. A part's work returns
 * nothing or a Status (negative fails); any other result is refused at
 * compile time.
 *
 * The owner relays from wait() and relay(), and while its thread runs parts
 * itself (a pool whose waiting thread helps, an engine whose calling thread
 * takes a share, work stealing at any depth): each notification of such a
 * part relays into the owner's block, which is put back in place for the
 * report. A relay that covers more than the client's step reports it step
 * by step, so a bar over a roll-up moves as finely as over one thread.
 * When nobody listens at the owner, parts run their work without a client:
 * no estimate pass, no notifications.
 *
 * Cancel and failure fan out. A negative status from the owner's report (the
 * client cancelled), a part's work that throws or returns a negative status,
 * a part's thread that ends inside its work (pthread_exit, cancellation: the
 * unwind goes on, the part counts as ended, the status is
 * kStatusPartThreadEnded), stop the roll-up once, first come first served:
 * from then on the owner relays nothing, every running part's next
 * notification returns the status (the part's Error's status,
 * kStatusPartsStopped for any other exception) so that its operation unwinds
 * through its own error path, and a part that starts later does not run its
 * work. The wait returns once every started part has ended and throws what
 * stopped the roll-up: Error with the client's status unchanged (or the
 * client's callable's own exception), or the failing part's exception, or
 * Error with the status it returned.
 *
 * Rules. The RollUp is used on the owner's thread only, inside the block it
 * was made in: relay(), wait(), part() and the expect calls from another
 * thread, or after a block entered before the RollUp was left, throw
 * std::logic_error; so does wait() inside one of the roll-up's own parts
 * (it could never return; the part keeps the error for the owner's later
 * wait, or the RollUp's destructor throws it when none follows) and an amount that is negative, NaN or infinite,
 * or an infinite weight. A part run from the owner's client's callback
 * during a relay fails the roll-up with std::logic_error. Not caught: a part
 * kept and never run nor destroyed keeps the wait waiting (a part counts as
 * ended once run or destroyed); a part run from the client's callback on a
 * report of the owner's own re-enters the client.
 *
 * Cost: a worker's reports stay on its own tracker; its notifications (about
 * a hundred a part) and the start and end of a part touch only counters of
 * the worker's own lane (one cache line of sixteen): no line shared by all
 * workers is written per part, and no lock is taken on the workers' path,
 * the wake-up of the owner included. The owner sleeps until what has
 * arrived would move its client by half a step (at least half a percent of
 * the roll-up) or the last part ends. One heap block per roll-up; nothing
 * per part or report.
 *
 * Header-only over the library's C interface and ostd/progress/core.hpp, its
 * internals in detail/rollup_*.hpp (the lanes, the owner's sleep, the stop,
 * the shared state, a running part). The statuses kStatusPartsStopped and
 * kStatusPartThreadEnded come with the stop (detail/rollup_stop.hpp). C++17;
 * under C++20 on Linux the owner sleeps on an atomic (a futex), elsewhere on
 * a condition variable that the workers notify without its mutex, with a
 * tick of a millisecond that bounds a notification lost in between.
 */
#ifndef OSTD_PROGRESS_PARALLEL_HPP
#define OSTD_PROGRESS_PARALLEL_HPP

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/rollup_part.hpp"
#include "ostd/progress/detail/rollup_state.hpp"
#include "ostd/progress/detail/rollup_stop.hpp"

namespace ostd::progress {

/* A share of a roll-up's work, to be run once, on any thread. It moves and
 * does not copy; a part destroyed without running counts as ended, in full. */
class Part {
  public:
    Part() = default;
    /* Takes the part over; `other` is left as a part that has run. */
    Part(Part &&other) noexcept : state_(std::exchange(other.state_, nullptr)), weight_(other.weight_) {}
    /* Drops this part (it counts as ended), then takes `other`'s over. */
    Part &operator=(Part &&other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::exchange(other.state_, nullptr);
            weight_ = other.weight_;
        }
        return *this;
    }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
    ~Part() { drop(); }

    /* Runs `work()` (or, for a callable taking TrackerScope &, the two-pass
     * operation `work`) as this part, on the calling thread, unless the
     * roll-up has stopped: the work's tracked operation reports to the
     * roll-up and its notifications return the roll-up's stop. Throws no C++
     * exception: a failure of the work goes to the owner's wait. A thread
     * that ends inside the work (a forced unwind) goes on ending; the part
     * counts as ended and stops the roll-up. Returns true when the work ran
     * and returned without failure (nothing or a status that is not
     * negative). A part runs once; later calls return false. */
    template <class Work> bool run(Work &&work) {
        detail::RollUpState *state = std::exchange(state_, nullptr);
        if (state == nullptr) return false;
        detail::PartRun record(*state, weight_);
        if (record.stoppedBeforeStart()) return false;
        bool succeeded = false;
        try {
            succeeded = runIn(record, work);
        } catch (...) {
            std::exception_ptr thrown = std::current_exception();
            if (!thrown) {
                record.threadEnding();
                throw; // a forced unwind: the thread ends
            }
            record.fail(std::move(thrown));
        }
        record.close();
        // The owner's client hears at once of the parts the owner runs.
        if (record.onOwnerThread() && !state->ownerGone()) state->relay();
        return succeeded;
    }

    /* The weight given to RollUp::part; 0 once run. */
    double weight() const noexcept { return state_ ? weight_ : 0.0; }

  private:
    friend class RollUp;
    Part(detail::RollUpState *state, double weight) noexcept : state_(state), weight_(weight) {}

    template <class Work> static bool runIn(detail::PartRun &record, Work &work) {
        detail::RollUpState &state = record.state();
        if (record.onOwnerThread() && state.reportingNow())
            throw std::logic_error("ostd::progress::Part: run from the owner's client's callback during a relay");
        detail::LentTracker lent(record.frame());
        const detail::StopLinkScope stopping(state.stopFlag(), state.ownerStop());
        Status status = 0;
        if (state.listening()) {
            detail::ForwardingScope forwarding(record);
            status = detail::runWork(work);
        } else {
            status = detail::runWork(work); // nobody listens: no client, no estimate pass
        }
        if (status < 0) throw Error(status);
        return true;
    }

    void drop() noexcept {
        detail::RollUpState *state = std::exchange(state_, nullptr);
        if (state == nullptr) return;
        detail::PartRun ended(*state, weight_);
    }

    detail::RollUpState *state_ = nullptr;
    double weight_ = 0.0;
};

/* On the owner's thread, inside the block that stands for the work, in the
 * work pass: `amount` of that block's work runs as the parts handed out. */
class RollUp {
  public:
    /* Throws std::logic_error in an estimate pass, where no work runs: report
     * the amount as the estimate there instead; std::invalid_argument for an
     * amount that is negative, NaN or infinite. */
    RollUp(TrackerScope &block, double amount) : state_(makeState(block, amount)) {}
    /* Without a wait, stops the parts and waits for the started ones. A
     * wait() refused inside one of its own parts that no later wait() or
     * relay() followed is thrown from here, unless another exception is
     * leaving the scope: the owner's only wait was the refused one, and the
     * roll-up's work did not run as written. (So keep a RollUp as a local,
     * not in a container whose destructor cannot throw.) */
    ~RollUp() noexcept(false) {
        state_->abandon();
        if (refusedWait_ && std::uncaught_exceptions() <= uncaughtAtEntry_) std::rethrow_exception(refusedWait_);
    }
    RollUp(const RollUp &) = delete;
    RollUp &operator=(const RollUp &) = delete;

    /* A part of the given weight (bytes of a file, say); a negative or
     * undefined weight counts as 0; an infinite one throws
     * std::invalid_argument. */
    Part part(double weight = 1.0) {
        checkUse("part()");
        if (std::isinf(weight) && weight > 0.0)
            throw std::invalid_argument("ostd::progress::RollUp: a part of infinite weight");
        if (!(weight > 0.0)) weight = 0.0;
        state_->handOut(weight);
        return Part(state_, weight);
    }

    /* Declares the total weight of the parts to come, when the owner knows
     * it before handing them all out: the shares are taken over it (or over
     * the weights handed out, once they are more). */
    void expectWeight(double total) {
        checkUse("expectWeight()");
        if (!(total >= 0.0) || std::isinf(total))
            throw std::invalid_argument("ostd::progress::RollUp: an expected weight that is negative, NaN or infinite");
        state_->expectWeight(total);
    }

    /* Declares the number of parts to come in all: those not yet handed out
     * count at the mean weight of those handed out (1 before any). */
    void expectParts(std::int64_t count) {
        checkUse("expectParts()");
        if (count < 0) throw std::invalid_argument("ostd::progress::RollUp: a negative number of parts");
        state_->expectParts(count);
    }

    /* Relays the parts' progress into the block until every part has ended;
     * throws what stopped the roll-up once every started part has ended. */
    void wait() {
        checkUse("wait()");
        if (state_->insideOwnPart()) {
            // The part swallows what its work throws: kept for the owner.
            const std::logic_error refused(
                "ostd::progress::RollUp: wait() inside one of its own parts would never return");
            if (!refusedWait_) refusedWait_ = std::make_exception_ptr(refused);
            throw refused;
        }
        for (;;) {
            state_->relay();
            if (state_->finished()) break;
            state_->sleep();
        }
        refusedWait_ = nullptr; // the owner waits: finish() throws what stopped the roll-up
        state_->finish();
    }

    /* For an event loop, or the owner's thread inside a part it runs:
     * relays what has arrived, without blocking. Returns true once every
     * part has ended (then as wait(): throws what stopped the roll-up),
     * false while parts are still to end. */
    bool relay() {
        checkUse("relay()");
        state_->relay();
        if (!state_->finished()) return false;
        refusedWait_ = nullptr;
        state_->finish();
        return true;
    }

  private:
    static detail::RollUpState *makeState(TrackerScope &block, double amount) {
        if (block.estimateOnly())
            throw std::logic_error("ostd::progress::RollUp: made in an estimate pass, where the parts' work would run");
        if (!(amount >= 0.0) || std::isinf(amount))
            throw std::invalid_argument("ostd::progress::RollUp: an amount that is negative, NaN or infinite");
        return new detail::RollUpState(&block.native(), amount);
    }

    void checkUse(const char *what) const {
        state_->checkOwner(what);
        if (!state_->ownerBlockAlive())
            throw std::logic_error(std::string("ostd::progress::RollUp: ") + what +
                                   " after the block it was made in was left");
    }

    detail::RollUpState *state_;
    std::exception_ptr refusedWait_; // a wait() refused inside a part, until the owner waits
    int uncaughtAtEntry_ = std::uncaught_exceptions();
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_PARALLEL_HPP */
