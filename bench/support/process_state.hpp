// SPDX-License-Identifier: MIT
// The two states a process is in for the C library beneath a peer: it has
// never started a thread, or it has. glibc runs its locks with plain stores
// until the first thread is created and with locked instructions from then
// on, for the rest of the process, so a peer that takes a mutex per step
// (Open CASCADE's progress scopes do) costs about twice as much after any
// thread, a GUI's or a pool's. Rows measured in both states are registered
// twice, NAME/no_thread and NAME/after_thread; a no_thread row fails when a
// thread was started before it ends, so bench/run runs those rows in a
// process of their own.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#if defined(__GLIBC__) || __has_include(<sys/single_threaded.h>)
#    include <sys/single_threaded.h>
#    define OSTD_BENCH_KNOWS_THREAD_STATE 1
#endif

namespace bench {

enum class ProcessState { noThread, afterThread };

// True once the process has created a thread; glibc never clears it again.
inline bool threadEverStarted() {
#ifdef OSTD_BENCH_KNOWS_THREAD_STATE
    return __libc_single_threaded == 0;
#else
    return true; // unknown: such a platform has no no_thread rows
#endif
}

inline bool stateKnown() {
#ifdef OSTD_BENCH_KNOWS_THREAD_STATE
    return true;
#else
    return false;
#endif
}

// Puts the process into `wanted` before a row measures; false (the row
// skipped with an error) when it cannot be.
inline bool enterState(benchmark::State &state, ProcessState wanted) {
    if (wanted == ProcessState::afterThread) {
        if (!threadEverStarted()) std::thread([] {}).join();
        return true;
    }
    if (!stateKnown()) {
        state.SkipWithError("this C library does not tell whether a thread was ever started");
        return false;
    }
    if (threadEverStarted()) {
        state.SkipWithError("a thread was started before this no_thread row: run the no_thread rows in a process "
                            "of their own (--benchmark_filter='/no_thread$'), as bench/run does");
        return false;
    }
    return true;
}

// After the loop: a no_thread row must not have started one itself.
inline void checkState(benchmark::State &state, ProcessState wanted) {
    if (wanted == ProcessState::noThread && threadEverStarted())
        state.SkipWithError("a thread was started during this no_thread row");
}

inline const char *suffixOf(ProcessState processState) {
    return processState == ProcessState::noThread ? "/no_thread" : "/after_thread";
}

// Registers `row(state, processState)` as NAME/no_thread and NAME/after_thread.
template <class Row> bool registerInBothStates(const std::string &name, Row row) {
    for (const ProcessState processState : {ProcessState::noThread, ProcessState::afterThread}) {
        benchmark::RegisterBenchmark((name + suffixOf(processState)).c_str(), [row, processState](benchmark::State &state) {
            if (!enterState(state, processState)) return;
            row(state);
            checkState(state, processState);
        });
    }
    return true;
}

} // namespace bench
