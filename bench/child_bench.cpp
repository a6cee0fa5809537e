// SPDX-License-Identifier: MIT
// What starting a child costs: runChild of /bin/true from start to its last
// wait, beside posix_spawn and waitpid alone, in a small host and in a host
// that holds a quarter of a gigabyte (the keeper is a copy of its host: what
// grows with the host is the copy of its page tables).
#include <benchmark/benchmark.h>

#if !defined(_WIN32)

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>

#include "ostd/progress/process.hpp"

namespace {

namespace progress = ostd::progress;

// A host of `megabytes` touched memory, held while the benchmark runs.
std::unique_ptr<char[]> hostMemory(std::int64_t megabytes) {
    const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
    std::unique_ptr<char[]> memory(size > 0 ? new char[size] : nullptr);
    if (size > 0) std::memset(memory.get(), 1, size);
    return memory;
}

void BM_RunChildTrue(benchmark::State &state) {
    const auto memory = hostMemory(state.range(0));
    progress::ChildOptions quiet;
    quiet.progress = progress::ChildOptions::Progress::none;
    for (auto _ : state)
        benchmark::DoNotOptimize(progress::runChild({"/bin/true"}, quiet).exitCode);
    benchmark::DoNotOptimize(memory.get());
}
BENCHMARK(BM_RunChildTrue)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawnTrue(benchmark::State &state) {
    const auto memory = hostMemory(state.range(0));
    char name[] = "/bin/true";
    char *arguments[] = {name, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, name, nullptr, nullptr, arguments, environ) != 0) state.SkipWithError("posix_spawn");
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
    benchmark::DoNotOptimize(memory.get());
}
BENCHMARK(BM_PosixSpawnTrue)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);

} // namespace

#endif
