// SPDX-License-Identifier: MIT
// The programs the child-process tests run, one per first argument:
//   count N [LABEL [MICROSECONDS]]  reports N units under LABEL, one every
//                    MICROSECONDS, then prints "done"
//   fail-at N        reports, then exits with status 3 halfway
//   obey-stop        reports slowly until its parent's stop ends the work
//   hang             ignores SIGTERM and reports nothing for a minute
//   crash            aborts halfway
//   args ...         prints its arguments, each ended by a NUL byte
//   percent N        prints N lines "k%" on standard output, no library
//   environment      prints whether the parent's variable is still set
//   label-line TEXT  writes one progress line at 0.5 with TEXT as its label,
//                    as it is, past the library's reporter: what the parent
//                    itself makes of a hostile child's bytes
//   leak LABEL       prints "connected N", then reports 20 units under LABEL
//   term-exits-zero  exits 0 on SIGTERM; reports nothing, waits a minute
//   obey-stop-exit-0 as obey-stop, but exits 0 once stopped
//   background PATH  starts `sleep 30` in its own group, writes its pid to
//                    PATH, then reports slowly until the stop ends it
//   wait-file PATH   reports half, waits (10 s at most) for PATH to exist,
//                    reports the rest
//   parent-of ARGS   runs ARGS with runChild (a parent the tests kill)
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ostd/progress/process.hpp"

namespace progress = ostd::progress;

namespace {

void countUnits(int units, const std::function<void(int)> &before) {
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(units);
            return;
        }
        for (int i = 0; i < units; ++i) {
            before(i);
            block.reportWork(1.0);
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
        return 0;
    }
    if (mode == "percent") {
        const int lines = std::atoi(argv[2]);
        for (int i = 1; i <= lines; ++i) {
            std::printf("working: %d%%\n", i * 100 / lines);
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }
    if (mode == "term-exits-zero") {
        std::signal(SIGTERM, [](int) { _exit(0); });
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 1;
    }
    if (mode == "parent-of") {
        const std::vector<std::string> arguments(argv + 2, argv + argc);
        try {
            progress::runChild(arguments);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        return 0;
    }
    if (mode == "hang") {
        std::signal(SIGTERM, SIG_IGN);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (mode == "label-line" && argc > 2) {
        const char *given = std::getenv(progress::kParentDescriptorVariable);
        if (given == nullptr) return 5;
        // The channel's hello, as the reporter says it, then the line itself,
        // past the reporter (FD:MAKER:PARENT:TOKEN is the variable's form).
        const std::string variable = given;
        const std::string line = progress::formatHelloLine(variable.substr(variable.rfind(':') + 1)) +
                                 "ostd-progress 1 0.5 " + argv[2] + "\n";
        return ::write(std::atoi(given), line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 6;
    }
    const bool variableGiven = std::getenv(progress::kParentDescriptorVariable) != nullptr;
    progress::ParentReporter parent;
    if (mode == "environment") {
        std::printf("given %d connected %d left %d\n", variableGiven, parent.connected(),
                    std::getenv(progress::kParentDescriptorVariable) != nullptr);
        return 0;
    }
    if (mode == "leak") {
        std::printf("connected %d\n", parent.connected());
        std::fflush(stdout);
        const progress::LabelScope label{std::string_view(argc > 2 ? argv[2] : "")};
        countUnits(20, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        return 0;
    }
    try {
        if (mode == "count") {
            const progress::LabelScope label{argc > 3 ? std::string_view(argv[3]) : std::string_view()};
            const int pause = argc > 4 ? std::atoi(argv[4]) : 0;
            countUnits(std::atoi(argv[2]), [&](int) {
                if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
            });
            std::printf("done\n");
            return 0;
        }
        if (mode == "fail-at") {
            const int units = std::atoi(argv[2]);
            countUnits(units, [&](int i) {
                if (i == units / 2) {
                    std::fprintf(stderr, "failing at %d\n", i);
                    std::exit(3);
                }
            });
            return 0;
        }
        if (mode == "crash") {
            countUnits(100, [](int i) {
                if (i == 50) std::abort();
            });
            return 0;
        }
        if (mode == "obey-stop-exit-0") {
            try {
                countUnits(100000, [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
            } catch (const progress::Error &) {
                return 0;
            }
            return 0;
        }
        if (mode == "background") {
            pid_t worker = -1;
            char sleepName[] = "sleep";
            char seconds[] = "30";
            char *sleepArguments[] = {sleepName, seconds, nullptr};
            if (posix_spawnp(&worker, "sleep", nullptr, nullptr, sleepArguments, environ) != 0) return 5;
            if (FILE *file = std::fopen(argv[2], "w")) {
                std::fprintf(file, "%d\n", static_cast<int>(worker));
                std::fclose(file);
            }
            countUnits(100000, [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
            return 0;
        }
        if (mode == "wait-file") {
            countUnits(2, [&](int i) {
                if (i != 1) return;
                struct stat status {};
                for (int waited = 0; waited < 1000 && ::stat(argv[2], &status) != 0; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            return 0;
        }
        if (mode == "obey-stop") {
            countUnits(100000, [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
            return 0;
        }
    } catch (const progress::Error &error) {
        std::fprintf(stderr, "stopped %d\n", error.status());
        return 4;
    }
    std::fprintf(stderr, "unknown mode '%s'\n", mode.c_str());
    return 2;
}
