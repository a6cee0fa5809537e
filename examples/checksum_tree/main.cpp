// checksum_tree: prints the SHA-256 of every file under the given paths, in
// sha256sum's format, while a progress bar runs on standard error. Ctrl-C
// cancels cleanly. Without a path it checksums a generated workload.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "checksum_job.hpp"
#include "ostd_progress.hpp"
#include "progress_bar.hpp"
#include "workload.hpp"

namespace {

constexpr std::uint64_t kDefaultWorkloadMiB = 256;
// The generated workload is hashed at this pace, so that the bar can be
// watched even where SHA-256 runs at gigabytes a second.
constexpr double kDefaultWorkloadPaceMiB = 96.0;
constexpr int kExitInterrupted = 130; // 128 + SIGINT, as shells report it

volatile std::sig_atomic_t g_interrupted = 0;

// The first Ctrl-C asks the callback to cancel; a second one ends the
// program at once, should the job be stuck somewhere that sends nothing.
extern "C" void onInterrupt(int) {
    if (g_interrupted != 0) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
    g_interrupted = 1;
}

struct Arguments {
    std::vector<std::filesystem::path> paths;
    std::optional<double> maxRateMiB;
    std::uint64_t workloadMiB = kDefaultWorkloadMiB;
};

[[noreturn]] void usage(const char *program, int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--max-rate MIB_PER_S] [--workload MIB] [PATH...]\n"
                 "Prints the SHA-256 of every file under each PATH, as sha256sum does, with a\n"
                 "progress bar on standard error. Ctrl-C cancels. Without a PATH it generates\n"
                 "a workload of %llu MiB (--workload) in a temporary folder, hashes it at\n"
                 "%.0f MiB/s and removes it. --max-rate 0 removes the limit.\n",
                 program, static_cast<unsigned long long>(kDefaultWorkloadMiB), kDefaultWorkloadPaceMiB);
    std::exit(status);
}

Arguments parse(int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "-h" || argument == "--help") usage(argv[0], 0);
        if (argument == "--max-rate" && hasValue) {
            arguments.maxRateMiB = std::strtod(argv[++i], nullptr);
        } else if (argument == "--workload" && hasValue) {
            arguments.workloadMiB = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--") {
            for (++i; i < argc; ++i)
                arguments.paths.emplace_back(argv[i]);
        } else if (argument.size() > 1 && argument[0] == '-') {
            usage(argv[0], 2);
        } else {
            arguments.paths.emplace_back(argument);
        }
    }
    return arguments;
}

int run(const Arguments &arguments) {
    Console console;
    Tally tally;
    std::optional<Workload> workload;
    std::vector<std::filesystem::path> paths = arguments.paths;
    double paceMiB = arguments.maxRateMiB.value_or(0.0);
    if (paths.empty()) {
        workload.emplace(arguments.workloadMiB, g_interrupted);
        paths.push_back(workload->root());
        paceMiB = arguments.maxRateMiB.value_or(kDefaultWorkloadPaceMiB);
        console.message("checksum_tree: no path given; generated " + std::to_string(workload->files()) + " files, " +
                        formatMiB(static_cast<double>(workload->bytes())) + ", in " + workload->folder().string() +
                        " (removed at the end)");
    }

    ProgressBar bar(console, tally, g_interrupted);
    ostd::progress::Callback<ProgressBar &> callback{bar};
    ChecksumJob job(
        JobOptions{paceMiB * 1024.0 * 1024.0}, tally, [&](const std::string &line) { console.result(line); },
        [&](const std::string &problem) { console.message("checksum_tree: " + problem); });
    try {
        ostd::progress::CallbackScope listening{callback};
        job.run(paths);
    } catch (const ostd::progress::Error &error) {
        console.endBar();
        if (error.status() != kCancelled) {
            console.message("checksum_tree: failed with status " + std::to_string(error.status()));
            return 1;
        }
        console.message("checksum_tree: cancelled after " + std::to_string(tally.filesDone) + " of " +
                        std::to_string(tally.filesTotal) + " files (" +
                        formatMiB(static_cast<double>(tally.bytesHashed)) + " of " +
                        formatMiB(static_cast<double>(tally.bytesTotal)) + " hashed)");
        return kExitInterrupted;
    }
    console.endBar();

    const double seconds = bar.secondsSinceStart();
    char rate[64];
    std::snprintf(rate, sizeof rate, " in %.1f s", seconds);
    std::string summary = "checksum_tree: " + std::to_string(tally.filesHashed) + " files, " +
                          formatMiB(static_cast<double>(tally.bytesHashed)) + " hashed" + rate + " (" +
                          formatMiB(seconds > 0.0 ? static_cast<double>(tally.bytesHashed) / seconds : 0.0) + "/s)";
    if (tally.filesSkipped > 0) summary += "; " + std::to_string(tally.filesSkipped) + " skipped (see above)";
    console.message(summary);
    return tally.filesSkipped > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    const Arguments arguments = parse(argc, argv);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    try {
        return run(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "checksum_tree: %s\n", error.what());
        return 1;
    }
}
