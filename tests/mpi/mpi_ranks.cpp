// SPDX-License-Identifier: MIT
// One MPI job, run under mpirun, that checks one case per run (the first
// argument) on every rank; rank 0 checks what its client heard. Exit status
// 0 on every rank when the case holds.
//   sequence   every rank counts; rank 0 hears one sequence of the weighted whole
//   stop       rank 0's client stops at 30 %; every rank unwinds at once
//   poll       the ranks' work only polls for the stop between rare reports
//   failure    rank 1 throws halfway; the others are stopped, rank 1 rethrows its own
//   early      rank 2 has nothing to do and ends at once; no deadlock
//   refusals   one rank refuses (a negative or NaN weight, a negative grace, a
//              call inside tracked work): every rank is refused, none waits
//   two_operations        two operations in a row on every rank count as one
//   two_pass_operations   the same in the two-pass form, which follows the units
//   collective_stop       work that meets in MPI_Allreduce each step, rank 0's
//                         client stops at 0.5: ended by MPI_Abort after the grace
//   collective_failure    the same work, rank 3 throws at step 500 (with an
//                         escape sequence in its message, shown inert)
//   collective_stop_together   the same stop, the work calling stopTogether()
//                         each step: every rank unwinds at the same step
//   thread_ends           each rank's part runs on a thread of its own, and
//                         rank 2's ends inside its work (pthread_exit)
// The last two end the job by MPI_Abort: check_job.cmake checks how.
#include "ostd/progress/mpi.hpp" // first: <mpi.h> without its C++ bindings

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>
#include <vector>

#include "owed_sequence.hpp"
#include "same_object.hpp"

namespace progress = ostd::progress;
// The ranks' name for a failure is the one table's constant, one object.
static_assert(same_object::sameObject(progress::mpi::kStatusRankFailed, progress::kStatusRankFailed));

namespace {

int g_rank = 0;
int g_failures = 0;

void expect(bool condition, const std::string &what) {
    if (condition) return;
    std::fprintf(stderr, "rank %d: FAIL: %s\n", g_rank, what.c_str());
    ++g_failures;
}

// Counts `units`, a little slowly, polling or reporting as asked.
void countUnits(int units, int pauseMicroseconds, const std::function<void(int)> &before = [](int) {}) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(units);
            return;
        }
        for (int i = 0; i < units; ++i) {
            before(i);
            if (pauseMicroseconds > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicroseconds));
            block.reportWork(1.0);
        }
    });
}

struct Heard {
    std::vector<float> values;
    bool cancelledEnd = false;
    bool completedEnd = false;
    void operator()(const progress::Notification &n) {
        values.push_back(n.value());
        if (n.ended()) {
            cancelledEnd = n.cancelled();
            completedEnd = n.completed();
        }
    }
};

// The sequence every client is owed, each fault a failure of this rank.
void expectOneSequence(const std::vector<float> &values) {
    for (const std::string &fault : recording::sequenceFaults(values))
        expect(false, fault);
}

// An iterative solver's step: every rank meets the others in a collective
// on the job's own communicator, then reports.
void solve(int steps, const std::function<void(int)> &before) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(steps);
            return;
        }
        double residual = 1.0;
        for (int i = 0; i < steps; ++i) {
            before(i);
            double local = residual / 2.0, global = 0.0;
            MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            residual = global;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            block.reportWork(1.0);
        }
    });
}

// The largest step between two values before the end.
float largestStep(const std::vector<float> &values) {
    float largest = 0.0f;
    for (std::size_t i = 1; i + 1 < values.size(); ++i)
        largest = std::max(largest, values[i] - values[i - 1]);
    return largest;
}

} // namespace

int main(int argc, char **argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided); // thread_ends calls MPI from a thread
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &g_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    const std::string mode = argc > 1 ? argv[1] : "";

    Heard heard;
    progress::Callback<Heard &> client{heard};
    std::optional<progress::CallbackScope> listening;
    if (g_rank == 0) listening.emplace(client);
    std::optional<progress::Status> thrown;
    std::string otherFailure;
    int unitsDone = 0;
    try {
        if (mode == "sequence") {
            // Rank r does (r + 1) * 200 units and weighs as much.
            progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] { countUnits((g_rank + 1) * 200, 300); },
                                          g_rank + 1.0);
        } else if (mode == "stop") {
            progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] {
                countUnits(2000, 500, [&](int i) {
                    unitsDone = i;
                    if (g_rank == 0 && !heard.values.empty() && heard.values.back() >= 0.3f) client.requestStop(-7);
                });
            });
        } else if (mode == "poll") {
            // Rank 0's work reports only a few times and polls between, and
            // asks the stop itself (as a UI thread would); the others hear it
            // at their next notification.
            progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] {
                if (g_rank != 0) {
                    countUnits(4000, 500, [&](int i) { unitsDone = i; });
                    return;
                }
                progress::twoPass([&](progress::TrackerScope &block) {
                    if (block.estimateOnly()) {
                        block.reportEstimate(4.0);
                        return;
                    }
                    for (int quarter = 0; quarter < 4; ++quarter) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                        while (std::chrono::steady_clock::now() < until) {
                            progress::throwIfStopRequested();
                            if (quarter == 0 && std::chrono::steady_clock::now() > until - std::chrono::milliseconds(9900))
                                client.requestStop(-9);
                            std::this_thread::sleep_for(std::chrono::microseconds(100));
                        }
                        block.reportWork(1.0);
                    }
                });
            });
        } else if (mode == "failure") {
            // A grace of "never" too: the ranks can unwind, so nothing is aborted.
            progress::mpi::runAcrossRanks(
                MPI_COMM_WORLD,
                [&] {
                    countUnits(2000, 300, [&](int i) {
                        unitsDone = i;
                        if (g_rank == 1 && i == 1000) throw std::runtime_error("rank 1 failed");
                    });
                },
                1.0, std::chrono::milliseconds::max());
        } else if (mode == "early") {
            progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] {
                if (g_rank != 2) countUnits(400, 300);
            });
        } else if (mode == "refusals") {
            // One job, one refusal after another, each by another rank: a
            // rank that waited in the first collective would hang the rest.
            struct Refusal {
                int rank;
                double weight;
                std::chrono::milliseconds grace;
                bool inside; // called inside tracked work
                const char *why;
            };
            const Refusal refusals[] = {
                {2, -1.0, progress::mpi::kDefaultGrace, false, "the weight is a finite amount, 0 or more"},
                {3, std::nan(""), progress::mpi::kDefaultGrace, false, "the weight is a finite amount, 0 or more"},
                {1, 1.0, std::chrono::milliseconds(-1), false, "the grace is 0 or more"},
                {0, 1.0, progress::mpi::kDefaultGrace, true, "called inside tracked work"},
            };
            for (const Refusal &refusal : refusals) {
                const bool mine = g_rank == refusal.rank;
                std::string what;
                const auto call = [&] {
                    progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] { countUnits(100, 0); },
                                                  mine ? refusal.weight : 1.0,
                                                  mine ? refusal.grace : progress::mpi::kDefaultGrace);
                };
                try {
                    if (mine && refusal.inside) {
                        progress::TrackerScope outer{"outer"};
                        call();
                    } else {
                        call();
                    }
                } catch (const std::exception &error) {
                    what = error.what();
                }
                const std::string expected = std::string("ostd::progress::mpi::runAcrossRanks: ") +
                                             (mine ? refusal.why
                                                   : "rank " + std::to_string(refusal.rank) + " refused the operation");
                expect(what == expected, "refused: " + what + ", expected " + expected);
            }
        } else if (mode == "two_operations") {
            progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] {
                countUnits(300, 300);
                countUnits(300, 300);
            });
        } else if (mode == "two_pass_operations") {
            // Rank 0's client, at the end of rank 0's first operation, has
            // heard about half of the whole (the ranks go at one pace).
            float heardAtHalf = -1.0f;
            progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&](progress::TrackerScope &) {
                countUnits(300, 300);
                if (g_rank == 0 && !heard.values.empty()) heardAtHalf = heard.values.back();
                countUnits(300, 300);
            });
            if (g_rank == 0) expect(heardAtHalf > 0.3f && heardAtHalf < 0.7f, "about half at half the work: " +
                                                                                  std::to_string(heardAtHalf));
        } else if (mode == "collective_stop" || mode == "collective_failure") {
            const bool stops = mode == "collective_stop";
            progress::mpi::runAcrossRanks(
                MPI_COMM_WORLD,
                [&] {
                    solve(2000, [&](int i) {
                        if (stops && g_rank == 0 && !heard.values.empty() && heard.values.back() >= 0.5f)
                            client.requestStop(-7);
                        if (!stops && g_rank == 3 && i == 500) throw std::runtime_error("rank 3 diverged\x1b[2J");
                    });
                },
                1.0, std::chrono::milliseconds(500));
            expect(false, "the job goes on after a stop its ranks cannot hear");
        } else if (mode == "collective_stop_together") {
            progress::mpi::RankOptions options;
            options.stopTogether = true;
            progress::mpi::runAcrossRanks(
                MPI_COMM_WORLD,
                [&] {
                    solve(2000, [&](int i) {
                        unitsDone = i;
                        if (g_rank == 0 && !heard.values.empty() && heard.values.back() >= 0.5f)
                            client.requestStop(-7);
                        progress::mpi::stopTogether(MPI_COMM_WORLD);
                    });
                },
                options);
        } else if (mode == "thread_ends") {
            // MPI from one thread at a time: this one waits while the other works.
            std::exception_ptr inThread;
            std::thread part([&] {
                std::optional<progress::CallbackScope> partListening;
                if (g_rank == 0) partListening.emplace(client);
                try {
                    progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] {
                        countUnits(2000, 300, [&](int i) {
                            unitsDone = i;
                            if (g_rank == 2 && i == 500) pthread_exit(nullptr);
                        });
                    });
                } catch (...) {
                    inThread = std::current_exception();
                    if (!inThread) throw; // the thread's own end goes on
                }
            });
            part.join();
            if (inThread) std::rethrow_exception(inThread);
        } else {
            expect(false, "unknown case " + mode);
        }
    } catch (const progress::Error &error) {
        thrown = error.status();
    } catch (const std::exception &error) {
        otherFailure = error.what();
    }
    if (mode == "collective_stop" || mode == "collective_failure") {
        // Not reached, unless the layer lets the job go on: it was to end it.
        std::fprintf(stderr, "rank %d: FAIL: returned (%s)\n", g_rank, otherFailure.c_str());
        ++g_failures;
    }

    if (mode == "refusals") {
        expect(!thrown && otherFailure.empty(), "every refusal was caught where it was made");
        if (g_rank == 0) expect(heard.values.size() <= 2, "nothing heard of operations that never started");
    } else if (mode == "two_operations" || mode == "two_pass_operations") {
        expect(!thrown && otherFailure.empty(), "no failure");
        if (g_rank == 0) {
            expectOneSequence(heard.values);
            expect(heard.completedEnd, "a completed end");
            expect(heard.values.size() >= 60, "values: " + std::to_string(heard.values.size()));
            if (mode == "two_pass_operations")
                expect(largestStep(heard.values) < 0.1f, "follows the units: a step of " +
                                                             std::to_string(largestStep(heard.values)));
        }
    } else if (mode == "sequence" || mode == "early") {
        expect(!thrown && otherFailure.empty(), "no failure");
        if (g_rank == 0) {
            expectOneSequence(heard.values);
            // Rank 2 ends at once in "early": its quarter comes in one step.
            const std::size_t least = mode == "early" ? 30 : 60;
            expect(heard.values.size() >= least, "values: " + std::to_string(heard.values.size()));
            expect(heard.completedEnd, "a completed end");
        }
    } else if (mode == "thread_ends") {
        if (g_rank == 2) {
            expect(unitsDone == 500, "rank 2's thread ended at its step 500: " + std::to_string(unitsDone));
        } else {
            expect(thrown == progress::mpi::kStatusRankFailed,
                   "the others are stopped: " + (thrown ? std::to_string(*thrown) : otherFailure));
            expect(unitsDone < 1900, "stopped soon after: " + std::to_string(unitsDone));
        }
    } else if (mode == "collective_stop_together") {
        expect(thrown == -7, "every rank throws the client's stop");
        expect(unitsDone < 1500, "stopped soon after 50 %: " + std::to_string(unitsDone));
        int earliest = 0, latest = 0;
        MPI_Allreduce(&unitsDone, &earliest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
        MPI_Allreduce(&unitsDone, &latest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        expect(earliest == latest, "every rank stopped at the same step");
        if (g_rank == 0) {
            expect(heard.cancelledEnd, "the client's end is its cancel");
            expect(heard.values.size() >= 2 && heard.values.back() == 1.0f, "an end notification");
        }
    } else if (mode == "stop" || mode == "poll") {
        const progress::Status status = mode == "stop" ? -7 : -9;
        expect(thrown == status, "every rank throws the client's stop");
        if (mode == "stop") expect(unitsDone < 1500, "stopped soon after 30 %: " + std::to_string(unitsDone));
        if (mode == "poll" && g_rank != 0) expect(unitsDone < 3000, "stopped in time: " + std::to_string(unitsDone));
        if (g_rank == 0) {
            expect(heard.cancelledEnd, "the client's end is its cancel");
            expect(heard.values.size() >= 2 && heard.values.back() == 1.0f, "an end notification");
            for (std::size_t i = 0; i + 1 < heard.values.size(); ++i)
                expect(heard.values[i] < 0.6f, "nothing heard long after the stop");
        }
    } else if (mode == "failure") {
        if (g_rank == 1) {
            expect(otherFailure == "rank 1 failed", "the failing rank rethrows its own: " + otherFailure);
        } else {
            expect(thrown == progress::mpi::kStatusRankFailed, "the others are stopped");
            expect(unitsDone < 1900, "stopped soon after the failure: " + std::to_string(unitsDone));
        }
        if (g_rank == 0) expect(!heard.completedEnd && heard.values.back() == 1.0f, "an end, not completed");
    }
    int failures = g_failures;
    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    listening.reset();
    MPI_Finalize();
    if (g_rank == 0) std::printf("%s: %s\n", mode.c_str(), total == 0 ? "holds on every rank" : "FAILED");
    return total == 0 ? 0 : 1;
}
