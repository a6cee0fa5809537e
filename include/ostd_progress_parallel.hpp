// SPDX-License-Identifier: MIT
/*
 * ostd_progress_parallel.hpp: one progress for work spread over many threads.
 *
 * The library tracks every thread on its own. A roll-up joins them: on the
 * owner's thread, inside the operation's TrackerScope, it stands for an
 * amount of that block's work that runs elsewhere and hands out parts, each
 * with a weight. A part runs on any thread around any tracked operation,
 * unchanged: the operation sees a listening client of its own, runs its two
 * passes as the outermost operation of that thread, and its notifications
 * carry the part's fraction over to the roll-up. The owner's wait relays the
 * rolled-up fraction into the owner's block as ordinary work reports, so the
 * client's callback runs on the owner's thread only and sees one sequence.
 *
 *     progress::twoPass([&](progress::TrackerScope &block) {
 *         if (block.estimateOnly()) { block.reportEstimate(totalBytes); return; }
 *         progress::RollUp rollUp{block, totalBytes};
 *         for (const File &f : files)
 *             pool.submit([part = rollUp.part(f.size), &f]() mutable { part.run([&] { hashFile(f); }); });
 *         rollUp.wait(); // throws the client's cancel or the first failure
 *     });
 *
 * Weights are shares: a part's fraction times its weight is its contribution,
 * a part that has ended counts in full, and the roll-up relays its amount
 * times the contributions over the weights handed out so far. So the owner's
 * block receives exactly the amount once every part has ended, whatever the
 * weights add up to; the relayed value never moves back.
 *
 * Cancel and failure fan out. A negative status from the owner's report (the
 * client cancelled), a part's work that throws or returns a negative status,
 * stop the roll-up once, first come first served: from then on the owner
 * relays nothing, every running part's next notification returns the status
 * (the part's Error's status, kStatusPartsStopped for any other exception)
 * so that its operation unwinds through its own error path, and a part that
 * starts later does not run its work. The wait returns once every started
 * part has ended and throws what stopped the roll-up: Error with the
 * client's status unchanged (or the client's callable's own exception), or
 * the failing part's exception, or Error with the status it returned.
 *
 * Cost: a worker's reports stay on its own tracker; only its notifications
 * (about a hundred a part) and the start and end of a part touch the
 * roll-up's shared state, without a lock. The owner sleeps until about half
 * a percent of the roll-up has arrived or a part it waits for ends. One heap
 * block per roll-up; nothing per part or report.
 *
 * Header-only over the library's C interface and ostd_progress.hpp. C++17.
 */
#ifndef OSTD_PROGRESS_PARALLEL_HPP
#define OSTD_PROGRESS_PARALLEL_HPP

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "ostd_progress.hpp"

namespace ostd::progress {

/* What the parts' notifications return once a part has thrown something
 * other than Error, or the roll-up was destroyed without a wait. */
inline constexpr Status kStatusPartsStopped = std::numeric_limits<Status>::min() + 1;

class RollUp;

namespace detail {

/* Shared by the owner and the parts of one roll-up. Workers write `done` at
 * their notifications and the counters at the start and end of a part; the
 * mutex only guards the first failure and the owner's sleep. */
class RollUpState {
  public:
    RollUpState(ostd_progressTrackerBlock *ownerBlock, double amount) noexcept
        : ownerBlock_(ownerBlock), ownerTracker_(ownerBlock->tracker), ownerStop_(threadState().stop),
          amount_(amount) {}

    Status status() const noexcept { return status_.load(); }

    /* What stops the parts: the roll-up's own stop, else a stop request of
     * the owner's client, which reaches them before the owner's next relay. */
    Status stopStatus() const noexcept {
        const Status status = status_.load();
        return status != 0 ? status : stopStatusOf(ownerStop_);
    }
    /* The link a part's thread hears while it runs the part's work. */
    const std::atomic<Status> *stopFlag() const noexcept { return &status_; }
    const StopLink *ownerStop() const noexcept { return ownerStop_; }

    /* Adds to the contributions, in weight units; wakes the owner when
     * enough has arrived to relay. */
    void contribute(double amount) noexcept {
        double seen = done_.load();
        while (!done_.compare_exchange_weak(seen, seen + amount)) {
        }
        if (seen + amount >= wakeAt_.load()) signal();
    }

    void partStarted() noexcept { started_.fetch_add(1); }
    void partEnded() noexcept {
        const std::int64_t ended = ended_.fetch_add(1) + 1;
        if (ended == handedOut_.load() || (status_.load() != 0 && ended == started_.load())) signal();
    }

    /* Stops the roll-up unless something already did; true when this did. */
    bool stop(Status status, std::exception_ptr failure) noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (status_.load() != 0) return false;
            failure_ = std::move(failure);
            status_.store(status);
            signalled_ = true;
        }
        woken_.notify_one();
        return true;
    }

    /* The owner's thread, from here on. */

    /* True when `tracker` is the owner's and the owner is still waiting on
     * it: a part run by the owner's thread itself. */
    bool ownedBy(const ostd_progressTracker *tracker) const noexcept {
        return tracker != nullptr && tracker == ownerTracker_ && ownerBlock_.load() != nullptr;
    }

    void handOut(double weight) noexcept {
        weights_ += weight;
        handedOut_.fetch_add(1);
    }

    /* Reports what has arrived since the last relay into the owner's block. */
    void relay() noexcept {
        if (status_.load() != 0) return; // the client hears nothing more after a cancel or failure
        const double value = weights_ > 0.0 ? amount_ * std::min(done_.load() / weights_, 1.0) : 0.0;
        if (value > relayed_) report(value);
    }

    bool finished() const noexcept {
        const std::int64_t ended = ended_.load();
        return ended == (status_.load() != 0 ? started_.load() : handedOut_.load());
    }

    /* Sleeps until enough has arrived to relay, or a part the owner waits
     * for has ended, or the roll-up stopped. */
    void sleep() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!signalled_) {
            const bool listening = status_.load() == 0 && weights_ > 0.0;
            wakeAt_.store(listening ? done_.load() + kWakeShare * weights_ : kNever);
            if (!finished() && !(listening && done_.load() >= wakeAt_.load()))
                woken_.wait(lock, [this] { return signalled_; });
        }
        signalled_ = false;
        wakeAt_.store(kNever);
    }

    /* Once every part has ended: the rest of the amount, or what stopped. */
    void finish() {
        if (status_.load() == 0 && relayed_ < amount_) report(amount_);
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure = failure_;
        }
        if (status_.load() != 0) {
            if (failure) std::rethrow_exception(failure);
            throw Error(status_.load());
        }
    }

    /* The owner leaves: what runs later has no block to report into. */
    void abandon() noexcept {
        ownerBlock_.store(nullptr);
        if (finished()) return;
        stop(kStatusPartsStopped, nullptr);
        while (!finished())
            sleep();
    }

  private:
    static constexpr double kWakeShare = 0.005;
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    void signal() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
        }
        woken_.notify_one();
    }

    void report(double value) noexcept {
        ostd_progressTrackerBlock *block = ownerBlock_.load();
        const double amount = value - relayed_;
        relayed_ = value;
        Status status = 0;
        try {
            // Throws the client's callable's own exception, else Error(status).
            checkCall([&] { return status = ostd_progressTrackerBlock_reportWork(block, amount); });
        } catch (...) {
            stop(status, std::current_exception());
        }
    }

    std::atomic<double> done_{0.0};
    std::atomic<double> wakeAt_{kNever};
    std::atomic<Status> status_{0};
    std::atomic<std::int64_t> handedOut_{0};
    std::atomic<std::int64_t> started_{0};
    std::atomic<std::int64_t> ended_{0};

    std::mutex mutex_;
    std::condition_variable woken_;
    bool signalled_ = false;
    std::exception_ptr failure_;

    // Set by the owner: the atomic only tells a part on another thread that
    // the owner is gone; the rest is read on the owner's thread alone.
    std::atomic<ostd_progressTrackerBlock *> ownerBlock_;
    const ostd_progressTracker *const ownerTracker_;
    // The owner's thread's stop requests, which outlive the roll-up: its
    // client's scope was entered before the roll-up's block.
    const StopLink *const ownerStop_;
    const double amount_;
    double weights_ = 0.0;
    double relayed_ = 0.0;
};

/* A part's running record on its worker's stack: what the part's
 * notifications have contributed so far. */
class PartRun {
  public:
    PartRun(RollUpState &state, double weight) noexcept : state_(state), weight_(weight) {
        state_.partStarted();
        // Checked after the start counts: the owner's wait sees one or the other.
        if (const Status status = state_.stopStatus(); status != 0) {
            state_.stop(status, nullptr); // a request of the owner's client stops the roll-up here
            stopped_ = true;
        }
    }
    ~PartRun() {
        if (last_ != 1.0) state_.contribute((1.0 - last_) * weight_);
        state_.partEnded();
    }
    PartRun(const PartRun &) = delete;
    PartRun &operator=(const PartRun &) = delete;

    bool stoppedBeforeStart() const noexcept { return stopped_; }

    /* The first failure stops the roll-up; after a stop, what the work
     * throws is the stop coming back. */
    void fail(std::exception_ptr failure) noexcept {
        Status status = kStatusPartsStopped;
        try {
            std::rethrow_exception(failure);
        } catch (const Error &error) {
            if (error.status() < 0) status = error.status();
        } catch (...) {
        }
        state_.stop(status, std::move(failure));
    }

    static Status OSTD_CALL forward(ostd_progress *progress) noexcept {
        auto *self = static_cast<PartRun *>(progress->params.userPointer);
        if (self == nullptr) return 0; // a report before any start carries no params
        const double value = progress->value;
        const double fraction = value > 0.0 ? std::min(value, 1.0) : 0.0;
        if (fraction != self->last_) {
            self->state_.contribute((fraction - self->last_) * self->weight_);
            self->last_ = fraction;
        }
        return self->state_.stopStatus();
    }

  private:
    RollUpState &state_;
    const double weight_;
    double last_ = 0.0;
    bool stopped_ = false;
};

/* Gives a part a thread on which no tracked work is running. A thread that
 * is inside tracked work (the owner running a part itself, a part of a
 * nested roll-up) or has a client's callback installed lends its tracker:
 * the state is put aside for the part and put back after it. */
class LentTracker {
  public:
    LentTracker() noexcept {
        ostd_progressTrackerModeBlock lookup;
        if (ostd_progressTrackerModeBlock_constructEnter(&lookup, OSTD_PROGRESS_MODE_NONE) < 0) return;
        ostd_progressTracker *tracker = lookup.tracker;
        ostd_progressTrackerModeBlock_destruct(&lookup); // mode none: no notification either way
        if (tracker == nullptr || (tracker->depth == 0 && tracker->callback.function == nullptr)) return;
        tracker_ = tracker;
        saved_ = *tracker;
        tracker->mode = OSTD_PROGRESS_MODE_NONE;
        tracker->callback = ostd_progressCallback{};
        tracker->workDone = 0.0;
        tracker->workEstimate = 0.0;
        tracker->progress.value = -1.0f;
        tracker->progress.params = ostd_progressParams{};
        tracker->depth = 0;
        tracker->levelBuffer = nullptr;
    }
    ~LentTracker() {
        if (tracker_ == nullptr) return;
        ostd_progressResetThread(); // releases what the part left in the tracker
        *tracker_ = saved_;
    }
    LentTracker(const LentTracker &) = delete;
    LentTracker &operator=(const LentTracker &) = delete;

    const ostd_progressTracker *tracker() const noexcept { return tracker_; }

  private:
    ostd_progressTracker *tracker_ = nullptr;
    ostd_progressTracker saved_{};
};

/* The part's callback block: the part's operation finds a listening client. */
class ForwardingScope {
  public:
    explicit ForwardingScope(PartRun &run) {
        ostd_progressCallback_construct(&callback_);
        callback_.function = &PartRun::forward;
        callback_.params.userPointer = &run;
        const Status status = ostd_progressCallbackBlock_constructEnter(&block_, &callback_);
        if (status < 0) throw Error(status);
    }
    ~ForwardingScope() { ostd_progressCallbackBlock_destruct(&block_); }
    ForwardingScope(const ForwardingScope &) = delete;
    ForwardingScope &operator=(const ForwardingScope &) = delete;

  private:
    ostd_progressCallback callback_;
    ostd_progressCallbackBlock block_{};
};

template <class Work> Status runWork(Work &work) {
    using Result = std::invoke_result_t<Work &>;
    if constexpr (std::is_void_v<Result>) {
        std::invoke(work);
        return 0;
    } else {
        static_assert(std::is_convertible_v<Result, Status>, "the work returns nothing or a status");
        static_assert(!std::is_same_v<std::decay_t<Result>, bool>, "return a status (negative fails), not a bool");
        return static_cast<Status>(std::invoke(work));
    }
}

} // namespace detail

/* A share of a roll-up's work, to be run once, on any thread. It moves and
 * does not copy; a part destroyed without running counts as ended, in full. */
class Part {
  public:
    Part() = default;
    Part(Part &&other) noexcept = default;
    Part &operator=(Part &&other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
            weight_ = other.weight_;
        }
        return *this;
    }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
    ~Part() { drop(); }

    /* Runs `work()` as this part, on the calling thread, unless the roll-up
     * has stopped: the work's tracked operation reports to the roll-up and
     * its notifications return the roll-up's cancel. Never throws: a failure
     * of the work goes to the owner's wait. Returns true when the work ran
     * and returned without failure (nothing or a status that is not
     * negative). A part runs once; later calls return false. */
    template <class Work> bool run(Work &&work) noexcept {
        const std::shared_ptr<detail::RollUpState> state = std::move(state_);
        if (!state) return false;
        bool ownerRanIt = false;
        bool succeeded = false;
        {
            detail::PartRun record(*state, weight_);
            if (record.stoppedBeforeStart()) return false;
            try {
                detail::LentTracker lent;
                ownerRanIt = state->ownedBy(lent.tracker());
                Status status = 0;
                {
                    detail::ForwardingScope forwarding(record);
                    const detail::StopLinkScope stopping(state->stopFlag(), state->ownerStop());
                    status = detail::runWork(work);
                }
                if (status < 0) throw Error(status);
                succeeded = true;
            } catch (...) {
                record.fail(std::current_exception());
            }
        }
        if (ownerRanIt) state->relay(); // the owner's client sees the parts it runs itself
        return succeeded;
    }

    /* The weight given to RollUp::part; 0 once run. */
    double weight() const noexcept { return state_ ? weight_ : 0.0; }

  private:
    friend class RollUp;
    Part(std::shared_ptr<detail::RollUpState> state, double weight) : state_(std::move(state)), weight_(weight) {}

    void drop() noexcept {
        if (!state_) return;
        detail::PartRun ended(*state_, weight_);
        state_.reset();
    }

    std::shared_ptr<detail::RollUpState> state_;
    double weight_ = 0.0;
};

/* On the owner's thread, inside the block that stands for the work, in the
 * work pass: `amount` of that block's work runs as the parts handed out. */
class RollUp {
  public:
    /* Throws std::logic_error in an estimate pass, where no work runs: report
     * the amount as the estimate there instead. */
    RollUp(TrackerScope &block, double amount) : state_(makeState(block, amount)) {}
    /* Without a wait, stops the parts and waits for the started ones. */
    ~RollUp() { state_->abandon(); }
    RollUp(const RollUp &) = delete;
    RollUp &operator=(const RollUp &) = delete;

    /* A part of the given weight (bytes of a file, say); a negative or
     * undefined weight counts as 0. */
    Part part(double weight) {
        if (!(weight > 0.0)) weight = 0.0;
        state_->handOut(weight);
        return Part(state_, weight);
    }

    /* Relays the parts' progress into the block until every part has ended;
     * throws what stopped the roll-up once every started part has ended. */
    void wait() {
        for (;;) {
            state_->relay();
            if (state_->finished()) break;
            state_->sleep();
        }
        state_->finish();
    }

    /* For an event loop: relays what has arrived, without blocking. Returns
     * true once every part has ended (then as wait(): throws what stopped
     * the roll-up), false while parts are still to end. */
    bool relay() {
        state_->relay();
        if (!state_->finished()) return false;
        state_->finish();
        return true;
    }

  private:
    static std::shared_ptr<detail::RollUpState> makeState(TrackerScope &block, double amount) {
        if (block.estimateOnly())
            throw std::logic_error("ostd::progress::RollUp: made in an estimate pass, where the parts' work would run");
        return std::make_shared<detail::RollUpState>(&block.native(), amount);
    }

    std::shared_ptr<detail::RollUpState> state_;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_PARALLEL_HPP */
