// SPDX-License-Identifier: MIT
// The cost of one progress over the ranks of an MPI job: every rank runs the
// same loop of bodies (a given number of steps of arithmetic, about 1.3 ns
// each) three ways: bare; as a tracked operation with a report per body, on
// its own (what a report costs); and the same under runAcrossRanks with rank
// 0's client listening (what the ranks' layer adds). Rank 0 prints the
// best time of each over interleaved runs and the ratios.
// Run under mpirun, e.g. bench/mpi_run.
#include "ostd/progress/mpi.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace progress = ostd::progress;

namespace {

volatile double g_sink = 0.0;

int g_steps = 12;

double body(long i) {
    double x = static_cast<double>(i);
    for (int k = 0; k < g_steps; ++k)
        x = x * 1.0000001 + 0.5;
    return x;
}

double bare(long bodies) {
    double sum = 0.0;
    for (long i = 0; i < bodies; ++i)
        sum += body(i);
    return sum;
}

double tracked(long bodies) {
    double sum = 0.0;
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(double(bodies));
            return;
        }
        for (long i = 0; i < bodies; ++i) {
            sum += body(i);
            block.reportWork(1.0);
        }
    });
    return sum;
}

template <class Run> double seconds(Run &&run) {
    MPI_Barrier(MPI_COMM_WORLD);
    const auto start = std::chrono::steady_clock::now();
    run();
    MPI_Barrier(MPI_COMM_WORLD); // the job ends with its slowest rank
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    const long bodies = argc > 1 ? std::atol(argv[1]) : 20000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    g_steps = argc > 3 ? std::atoi(argv[3]) : 12;
    long notifications = 0;
    progress::Callback client{[&](float) { ++notifications; }};
    std::optional<progress::CallbackScope> listening;
    if (rank == 0) listening.emplace(client);
    double best[3] = {1e300, 1e300, 1e300};
    long acrossNotifications = 0;
    for (int round = 0; round < rounds; ++round) { // interleaved, the best of each
        best[0] = std::min(best[0], seconds([&] { g_sink = bare(bodies); }));
        best[1] = std::min(best[1], seconds([&] { g_sink = tracked(bodies); }));
        const long before = notifications;
        best[2] = std::min(best[2], seconds([&] {
                               progress::mpi::runAcrossRanks(MPI_COMM_WORLD, [&] { g_sink = tracked(bodies); });
                           }));
        acrossNotifications += notifications - before;
    }
    listening.reset();
    if (rank == 0)
        std::printf("%d ranks, %ld bodies of %d steps each: bare %.3f s; tracked alone %.3f s (%.4f of bare); across "
                    "ranks %.3f s (%.4f of tracked alone, %.4f of bare); %ld notifications a run at rank 0\n",
                    ranks, bodies, g_steps, best[0], best[1], best[1] / best[0], best[2], best[2] / best[1],
                    best[2] / best[0], acrossNotifications / rounds);
    MPI_Finalize();
    return 0;
}
