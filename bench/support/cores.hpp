// SPDX-License-Identifier: MIT
// The number of processors this process may run on: its affinity mask's
// (taskset, a container's cpuset), else the machine's. The engine rows run
// their "all cores" loops on that many threads, so that bench/run measures
// N = the cores it has wherever it runs.
#ifndef OSTD_BENCH_CORES_HPP
#define OSTD_BENCH_CORES_HPP

#include <thread>

#if defined(__linux__)
#    include <sched.h>
#endif

namespace ostd_bench {

inline int availableCores() {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return count;
    }
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

} // namespace ostd_bench

#endif
