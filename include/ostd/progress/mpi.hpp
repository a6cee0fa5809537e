// SPDX-License-Identifier: MIT
/*
 * ostd/progress/mpi.hpp: one progress for an operation spread over the
 * ranks of an MPI job, heard by the client at rank 0.
 *
 * Every rank of a communicator calls runAcrossRanks() together, each with
 * its own share of the work, a tracked operation written as any other:
 *
 *     MPI_Init(&argc, &argv);
 *     progress::TerminalBar bar;                        // rank 0 only draws
 *     progress::Callback<progress::TerminalBar &> client{bar};
 *     std::optional<progress::CallbackScope> listening;
 *     if (rank == 0) listening.emplace(client);
 *     progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] { solveMyBlock(rank); });
 *     MPI_Finalize();
 *
 * Each rank's work is a part of one whole, weighted by the weight it gives
 * (1 by default). Rank 0's client hears one sequence: 0.0, the weighted
 * fraction of all ranks each time it has moved by 0.01, and 1.0 once every
 * rank has ended. Values travel as non-blocking messages at the ranks'
 * notifications only (about a hundred a rank), never at their reports, on a
 * communicator of this layer's own (a duplicate), so that they never meet
 * the job's own messages. A rank's work counts as a roll-up's part does:
 * its fraction never moves back, and operations in a row count as one
 * (the first ends near the whole, and the rank is counted in full only
 * once its work returns). Give such work in the two-pass form, a callable
 * taking TrackerScope & that runs them all: it runs as one twoPass, whose
 * estimate pass covers them, and the rank's fraction follows the units.
 *
 * The stop: rank 0's client's cancel (a negative status or a stop request)
 * is sent to every rank; each hears it at its next notification (rank 0's
 * work also by polling progress::stopRequested() between them), and
 * unwinds. A rank whose work fails (throws, or returns a negative status,
 * or its thread ends inside it) stops the others the same way. Every rank
 * returns only once every rank has ended, so that no message is left in
 * flight: a rank that ends early waits there. runAcrossRanks then throws on
 * every rank that was stopped or failed: Error with the status, or the
 * rank's own exception on the rank that failed; rank 0 throws what stopped
 * the whole. What would make one rank refuse (a weight that is negative,
 * NaN or infinite, a negative grace, a call inside tracked work) is told to
 * all in the first collective: every rank throws, none waits.
 *
 * Work that waits on other ranks in MPI itself (a collective, a blocking
 * receive) hears nothing while it waits: a rank that left for a stop or a
 * failure leaves the others blocked there. So no job hangs, a rank that has
 * reached this layer's end after a stop or a failure became known waits
 * for the others for the grace (RankOptions::grace, 10 s by default), then
 * ends the job with MPI_Abort on `comm`, the status as the error code (a
 * shell sees its low byte; one whose low byte is 0 is given as one less),
 * after a line on standard error. Choose a grace longer than the time
 * between two notifications of a rank. To end such work cleanly on a stop,
 * run it with RankOptions::stopTogether and call stopTogether(comm) where
 * its ranks meet: the stop is heard there only, on every rank at the same
 * call. A failing rank still ends the job by the grace, unless the work
 * catches its failure and meets the others with it.
 *
 * MPI calls are made on the calling thread only (MPI_THREAD_FUNNELED is
 * enough), and only there: the work may use MPI itself. Call it outside
 * tracked work on each rank (as the outermost operation of its thread).
 * C++17; needs an MPI implementation's mpi.h (include this header first, or
 * define OMPI_SKIP_MPICXX, to leave out Open MPI's deprecated C++ bindings).
 */
#ifndef OSTD_PROGRESS_MPI_HPP
#define OSTD_PROGRESS_MPI_HPP

#ifndef OMPI_SKIP_MPICXX
/* The C interface is all this layer uses: Open MPI's C++ bindings
 * (deprecated, and not warning-free) are left out. */
#define OMPI_SKIP_MPICXX 1
#endif
#ifndef MPICH_SKIP_MPICXX
/* The same for MPICH's C++ bindings. */
#define MPICH_SKIP_MPICXX 1
#endif
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostd/progress/core.hpp"
#include "ostd/progress/text.hpp"

namespace ostd::progress::mpi {

/* What stops the other ranks when one fails with an exception that carries
 * no status. */
using ::ostd::progress::kStatusRankFailed; // ostd/progress/status.hpp

namespace detail {

enum Tag : int {
    kTagReport = 1,  // rank -> 0: {kind, value}; one tag, so that a rank's messages keep their order
    kTagControl = 2, // 0 -> rank: {kind, status}; the same
};
enum Kind : int {
    kValue = 1, // report: the rank's fraction
    kDone = 2,  // report: the rank's work has ended, with its status
    kStop = 3,  // control: stop with the status
    kFinal = 4, // control: every rank has ended; nothing more is sent
};

struct Message {
    double kind;
    double value;
};

inline void check(int error, const char *what) {
    if (error != MPI_SUCCESS) throw std::runtime_error(std::string("ostd::progress::mpi: ") + what + " failed");
}

// The client of one rank's work: on rank 0 it folds every rank's fraction
// into the client's sequence; elsewhere it sends its fraction to rank 0.
class RankClient {
  public:
    RankClient(MPI_Comm comm, MPI_Comm abortComm, int rank, int ranks, ostd_progressCallback client,
               const ::ostd::progress::detail::StopLink *clientStop, std::chrono::milliseconds grace)
        : comm_(comm), abortComm_(abortComm), rank_(rank), ranks_(ranks),
          weights_(static_cast<std::size_t>(ranks), 0.0), fractions_(static_cast<std::size_t>(ranks), 0.0),
          done_(static_cast<std::size_t>(ranks), false), client_(client), clientStop_(clientStop), grace_(grace) {}
    RankClient(const RankClient &) = delete;
    RankClient &operator=(const RankClient &) = delete;
    ~RankClient() { waitForSend(); }

    /* Where a stop heard from rank 0 is asked: the work's Callback's own
     * request, so that the next notification returns it; or, when the
     * ranks stop together, a request that only polls read, the
     * notifications returning nothing of it. */
    void setStopSource(StopSource &source, bool together) noexcept {
        stop_ = &source;
        together_ = together;
    }
    void setWeights(std::vector<double> weights) {
        weights_ = std::move(weights);
        for (const double weight : weights_)
            total_ += weight;
    }
    /* What the work that failed said, for the message of an abort: text
     * from elsewhere, so shown inert (no escape reaches the terminal), and
     * its first kFailureBytes only. */
    void setFailure(std::string_view what) {
        failure_ = terminal_text::visible(what.substr(0, std::min(what.size(), kFailureBytes)));
    }
    static constexpr std::size_t kFailureBytes = 400;

    /* A notification of this rank's own work. Operations in a row count as
     * one: the rank's fraction never moves back, and only the first start
     * is a start; the rank counts in full once its work has returned. */
    Status notified(float value) {
        if (value == 1.0f) { // an operation's end, not the rank's
            if (rank_ != 0) takeControl();
            return heard();
        }
        const double fraction = std::max(mine_, value > 0.0f ? std::min(double(value), 0.9999) : 0.0);
        const bool moved = fraction > mine_;
        mine_ = fraction;
        if (rank_ == 0) {
            fractions_[0] = fraction;
            takeMessages();
            if (const Status status = stopStatusOf(clientStop_); status != 0) stopAll(status);
            tell(told_ < 0.0f);
            return heard();
        }
        takeControl();
        if (moved) send(kValue, fraction);
        return heard();
    }

    /* This rank's work has ended with `status` (negative: it failed). */
    void ended(Status status) {
        if (rank_ != 0) {
            waitForSend();
            if (status < 0) hearStop(status);
            const Message done{double(kDone), double(status)};
            check(MPI_Send(&done, 2, MPI_DOUBLE, 0, kTagReport, comm_), "MPI_Send");
            // Stops that crossed the end, then the final word; once a stop or
            // a failure is known, for the grace only.
            while (!final_) {
                if (!takeControl()) idle();
            }
            return;
        }
        done_[0] = true;
        fractions_[0] = 1.0;
        if (status < 0) stopAll(status);
        tell(false);
        // The other ranks, as their messages come; the client may stop them meanwhile.
        while (std::count(done_.begin(), done_.end(), true) < ranks_) {
            if (!takeMessages()) idle();
            if (const Status stop = stopStatusOf(clientStop_); stop != 0) stopAll(stop);
            if (stopped_ == 0) tell(false);
        }
        // The whole's outcome, so that every rank ends alike, also one whose
        // work ended as a stop crossed its report of the end.
        const Message final{double(kFinal), double(stopped_)};
        for (int other = 1; other < ranks_; ++other)
            check(MPI_Send(&final, 2, MPI_DOUBLE, other, kTagControl, comm_), "MPI_Send");
    }

    /* This rank's thread ends inside its work (cancelled, or pthread_exit):
     * the others are stopped as by a failure, without waiting for them;
     * past the grace the ranks that wait for this one end the job. */
    void leaving() noexcept {
        const Message done{double(kDone), double(kStatusRankFailed)};
        if (rank_ != 0) {
            waitForSend();
            MPI_Send(&done, 2, MPI_DOUBLE, 0, kTagReport, comm_);
            return;
        }
        if (stopped_ != 0) return;
        hearStop(kStatusRankFailed);
        const Message stop{double(kStop), double(stopped_)};
        for (int other = 1; other < ranks_; ++other)
            if (!done_[static_cast<std::size_t>(other)]) MPI_Send(&stop, 2, MPI_DOUBLE, other, kTagControl, comm_);
    }

    /* What stopped the whole, as rank 0 or this rank heard it. */
    Status stopped() const noexcept { return stopped_; }
    /* Rank 0: the client's end notification, once every rank has ended; it
     * sees the end of a stopped whole as an end by unwinding. */
    void tellEnd() {
        if (rank_ != 0 || told_ < 0.0f) return;
        ::ostd::progress::detail::ThreadState &thread = ::ostd::progress::detail::threadState();
        const bool outer = thread.unwinding;
        thread.unwinding = outer || stopped_ != 0;
        callClient(1.0f);
        thread.unwinding = outer;
    }

  private:
    // Rank 0: takes every report that has arrived; true when one did.
    bool takeMessages() {
        bool took = false;
        for (;;) {
            int waiting = 0;
            MPI_Status status;
            check(MPI_Iprobe(MPI_ANY_SOURCE, kTagReport, comm_, &waiting, &status), "MPI_Iprobe");
            if (!waiting) return took;
            Message message{};
            check(MPI_Recv(&message, 2, MPI_DOUBLE, status.MPI_SOURCE, kTagReport, comm_, MPI_STATUS_IGNORE),
                  "MPI_Recv");
            took = true;
            const auto from = static_cast<std::size_t>(status.MPI_SOURCE);
            if (int(message.kind) == kValue) {
                fractions_[from] = std::max(fractions_[from], std::min(message.value, 1.0));
            } else if (int(message.kind) == kDone) {
                done_[from] = true;
                fractions_[from] = 1.0;
                const auto rankStatus = static_cast<Status>(message.value);
                if (rankStatus < 0) stopAll(rankStatus);
            }
        }
    }

    // Other ranks: what rank 0 said; true when something came.
    bool takeControl() {
        bool took = false;
        while (!final_) {
            int waiting = 0;
            check(MPI_Iprobe(0, kTagControl, comm_, &waiting, MPI_STATUS_IGNORE), "MPI_Iprobe");
            if (!waiting) return took;
            Message message{};
            check(MPI_Recv(&message, 2, MPI_DOUBLE, 0, kTagControl, comm_, MPI_STATUS_IGNORE), "MPI_Recv");
            took = true;
            if (int(message.kind) == kStop) hearStop(static_cast<Status>(message.value));
            if (int(message.kind) == kFinal) {
                final_ = true;
                if (message.value < 0.0) hearStop(static_cast<Status>(message.value));
            }
        }
        return took;
    }

    // What a notification of the work returns.
    Status heard() const noexcept { return together_ ? 0 : stopped_; }

    void hearStop(Status status) noexcept {
        if (stopped_ == 0) {
            stopped_ = status < 0 ? status : kStatusCancelled;
            stoppedAt_ = std::chrono::steady_clock::now();
        }
        if (stop_ != nullptr) stop_->requestStop(stopped_);
    }

    // At the end, waiting for the others: a short sleep, and the watchdog.
    // A rank blocked in the work's own MPI call (a collective another rank
    // left for the stop) can hear nothing: past the grace after a stop or a
    // failure became known here, the job is ended, with the status.
    void idle() {
        // In the grace's own unit: a grace of milliseconds::max() (never)
        // would overflow the clock's nanoseconds.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  stoppedAt_);
        if (stopped_ != 0 && waited >= grace_) abortJob();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    [[noreturn]] void abortJob() noexcept {
        std::fprintf(stderr,
                     "ostd::progress::mpi: rank %d: the other ranks did not end within %lld ms of the %s (status "
                     "%ld%s%s); ending the job\n",
                     rank_, static_cast<long long>(grace_.count()), failure_.empty() ? "stop" : "failure",
                     static_cast<long>(stopped_), failure_.empty() ? "" : ": ", failure_.c_str());
        std::fflush(stderr);
        // The status is the job's exit code; a shell sees its low byte, so
        // one whose low byte is 0 is given as one less: never a success.
        const int code = (stopped_ & 0xff) == 0 ? static_cast<int>(stopped_) - 1 : static_cast<int>(stopped_);
        MPI_Abort(abortComm_, code);
        std::abort(); // MPI_Abort does not return; should an implementation's, the process still ends
    }

    // Rank 0: stops every rank not yet ended, once.
    void stopAll(Status status) {
        if (stopped_ != 0) return;
        hearStop(status);
        const Message stop{double(kStop), double(stopped_)};
        for (int other = 1; other < ranks_; ++other)
            if (!done_[static_cast<std::size_t>(other)])
                check(MPI_Send(&stop, 2, MPI_DOUBLE, other, kTagControl, comm_), "MPI_Send");
    }

    // Rank 0: the client hears the weighted whole when it moved by the
    // threshold (0.0 at the start), below 1 until every rank has ended.
    void tell(bool start) {
        if (stopped_ != 0) return;
        if (told_ < 0.0f && !start) tell(true); // the start comes first, also for work that sends none
        double sum = 0.0;
        for (int i = 0; i < ranks_; ++i)
            sum += fractions_[static_cast<std::size_t>(i)] * weights_[static_cast<std::size_t>(i)];
        const float value = start ? 0.0f : std::min(float(total_ > 0.0 ? sum / total_ : 0.0), 0.9999f);
        if (!start && !(value - told_ >= 0.01f)) return; // as the library compares: the same steps
        told_ = value;
        if (const Status status = callClient(value); status < 0) stopAll(status);
    }

    Status callClient(float value) {
        if (client_.function == nullptr) return 0;
        ostd_progress record{value, client_.params};
        return client_.function(&record);
    }

    // Other ranks: the latest fraction, when the last one has gone.
    void send(Kind kind, double value) {
        if (sending_) {
            int sent = 0;
            check(MPI_Test(&request_, &sent, MPI_STATUS_IGNORE), "MPI_Test");
            if (!sent) return; // a later notification brings a later value
            sending_ = false;
        }
        outgoing_ = Message{double(kind), value};
        check(MPI_Isend(&outgoing_, 2, MPI_DOUBLE, 0, kTagReport, comm_, &request_), "MPI_Isend");
        sending_ = true;
    }

    void waitForSend() noexcept {
        if (sending_) MPI_Wait(&request_, MPI_STATUS_IGNORE);
        sending_ = false;
    }

    MPI_Comm comm_;
    MPI_Comm abortComm_; // the caller's: MPI_Abort ends all of its processes
    int rank_;
    int ranks_;
    std::vector<double> weights_;
    double total_ = 0.0;
    std::vector<double> fractions_;
    std::vector<bool> done_;
    ostd_progressCallback client_;
    const ::ostd::progress::detail::StopLink *clientStop_;
    std::chrono::milliseconds grace_;
    StopSource *stop_ = nullptr;
    bool together_ = false;
    std::string failure_;
    double mine_ = 0.0; // this rank's fraction, never moving back
    Status stopped_ = 0;
    std::chrono::steady_clock::time_point stoppedAt_{};
    float told_ = -1.0f;
    bool final_ = false;
    bool sending_ = false;
    MPI_Request request_ = MPI_REQUEST_NULL;
    Message outgoing_{};
};

// The work as given: called with nothing, or (the two-pass form) with the
// block of one operation that stands for all the rank's work. What it
// returns follows the one rule of detail/call_shape.hpp.
template <class Work> Status runStatus(Work &work) {
    if constexpr (std::is_invocable_v<Work &, TrackerScope &>) {
        return twoPass([&](TrackerScope &block) -> Status { return ::ostd::progress::detail::callForStatus(work, block); });
    } else {
        return ::ostd::progress::detail::callForStatus(work);
    }
}

// The communicator of this layer, freed on every way out.
class OwnComm {
  public:
    explicit OwnComm(MPI_Comm comm) { check(MPI_Comm_dup(comm, &comm_), "MPI_Comm_dup"); }
    ~OwnComm() { MPI_Comm_free(&comm_); }
    OwnComm(const OwnComm &) = delete;
    OwnComm &operator=(const OwnComm &) = delete;
    MPI_Comm get() const noexcept { return comm_; }

  private:
    MPI_Comm comm_ = MPI_COMM_NULL;
};

} // namespace detail

/* How long the ranks that reached the end wait for the others once a stop
 * or a failure is known, before the job is ended with MPI_Abort. */
inline constexpr std::chrono::milliseconds kDefaultGrace{10000};

/* How a rank takes part, beyond its weight. */
struct RankOptions {
    /* This rank's share of the whole, against the other ranks' weights: a
     * positive finite number (a rank that gives another is refused, and
     * every rank hears it in the layer's first collective). */
    double weight = 1.0;
    /* Once a stop or a failure is known at a rank that has ended its work,
     * how long it waits for the others before it ends the job; 0 or more,
     * std::chrono::milliseconds::max() for ever. */
    std::chrono::milliseconds grace = kDefaultGrace;
    /* For work whose ranks meet in collectives: the stop is heard only where
     * the work calls stopTogether(), on every rank at the same call, and
     * never at a notification (which a rank would leave alone). */
    bool stopTogether = false;
};

/* A collective over `comm`, for work run with RankOptions::stopTogether at
 * a point where its ranks meet (each step of a solver): throws Error with
 * the stop's status on every rank alike once any rank of `comm` has a stop
 * (rank 0's client's, or a failure elsewhere that rank 0 passed on);
 * returns on every rank otherwise. */
inline void stopTogether(MPI_Comm comm) {
    const int mine = static_cast<int>(stopStatus());
    int agreed = 0;
    detail::check(MPI_Allreduce(&mine, &agreed, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
    if (agreed < 0) throw Error(static_cast<Status>(agreed));
}

/* Runs `work()` (or, in the two-pass form, `work(block)`) on this rank as
 * its share of one operation over `comm`; every rank of `comm` calls it.
 * See the top of this header. */
template <class Work> void runAcrossRanks(MPI_Comm comm, Work &&work, const RankOptions &options) {
    const double weight = options.weight;
    const detail::OwnComm own(comm);
    int rank = 0;
    int ranks = 1;
    detail::check(MPI_Comm_rank(own.get(), &rank), "MPI_Comm_rank");
    detail::check(MPI_Comm_size(own.get(), &ranks), "MPI_Comm_size");

    // Rank 0's client, whose callback the rank's own client stands in for.
    ostd_progressTrackerModeBlock lookup;
    ostd_progressCallback client{};
    if (ostd_progressTrackerModeBlock_constructEnter(&lookup, OSTD_PROGRESS_MODE_NONE) >= 0) {
        if (lookup.tracker != nullptr) client = lookup.tracker->callback;
        ostd_progressTrackerModeBlock_destruct(&lookup);
    }
    const ::ostd::progress::detail::StopLink *clientStop = ::ostd::progress::detail::threadState().stop;

    detail::RankClient rankClient(own.get(), comm, rank, ranks, client, clientStop, options.grace);
    Callback callback{[&rankClient](float value) { return rankClient.notified(value); }};
    StopSource heardTogether; // what stopTogether() reads, notifications aside
    StopSource &heard = options.stopTogether ? heardTogether : callback.stopSource();
    rankClient.setStopSource(heard, options.stopTogether);
    std::optional<CallbackScope> listening;

    // What would make this rank refuse is found before the first collective
    // and told to every rank in it: a rank that threw alone would leave the
    // others waiting there for ever.
    const char *refusal = nullptr;
    const bool validWeight = weight >= 0.0 && weight != std::numeric_limits<double>::infinity();
    if (!validWeight) {
        refusal = "the weight is a finite amount, 0 or more";
    } else if (options.grace.count() < 0) {
        refusal = "the grace is 0 or more";
    } else {
        listening.emplace(callback);
        if (listening->native().installed == 0) refusal = "called inside tracked work";
    }
    const double given = refusal == nullptr ? weight : -1.0;
    std::vector<double> weights(static_cast<std::size_t>(ranks), 0.0);
    detail::check(MPI_Allgather(&given, 1, MPI_DOUBLE, weights.data(), 1, MPI_DOUBLE, own.get()), "MPI_Allgather");
    if (refusal != nullptr) {
        listening.reset();
        const std::string what = std::string("ostd::progress::mpi::runAcrossRanks: ") + refusal;
        if (validWeight && options.grace.count() >= 0) throw std::logic_error(what);
        throw std::invalid_argument(what);
    }
    for (int other = 0; other < ranks; ++other)
        if (weights[static_cast<std::size_t>(other)] < 0.0) {
            listening.reset();
            throw std::invalid_argument("ostd::progress::mpi::runAcrossRanks: rank " + std::to_string(other) +
                                        " refused the operation");
        }
    rankClient.setWeights(std::move(weights));

    Status status = 0;
    std::exception_ptr failure;
    {
        // Polls on this thread hear the ranks' stop, then rank 0's client.
        const ::ostd::progress::detail::StopLinkScope chained(::ostd::progress::detail::StopAccess::flag(heard),
                                                              clientStop);
        try {
            status = detail::runStatus(work);
        } catch (const Error &error) {
            status = error.status();
            failure = std::current_exception();
            if (rankClient.stopped() == 0) rankClient.setFailure(error.what()); // not the stop coming back
        } catch (const std::exception &error) {
            failure = std::current_exception();
            status = kStatusRankFailed;
            rankClient.setFailure(error.what());
        } catch (...) {
            failure = std::current_exception();
            if (!failure) { // the thread ends inside the work: the others are told, not waited for
                rankClient.leaving();
                throw;
            }
            status = kStatusRankFailed;
        }
        rankClient.ended(status);
    }
    listening.reset();
    rankClient.tellEnd();
    const Status stopped = rankClient.stopped();
    // The work's own exception: its failure, or the stop coming back as
    // Error with the stop's status. A rank whose work ended before it heard
    // the stop throws the stop all the same: every rank ends alike.
    if (failure) std::rethrow_exception(failure);
    if (stopped != 0) throw Error(stopped);
    if (status < 0) throw Error(status);
}

/* The same with a weight and the grace (the defaults of RankOptions). */
template <class Work>
void runAcrossRanks(MPI_Comm comm, Work &&work, double weight = 1.0, std::chrono::milliseconds grace = kDefaultGrace) {
    RankOptions options;
    options.weight = weight;
    options.grace = grace;
    runAcrossRanks(comm, std::forward<Work>(work), options);
}

} // namespace ostd::progress::mpi

#endif /* OSTD_PROGRESS_MPI_HPP */
