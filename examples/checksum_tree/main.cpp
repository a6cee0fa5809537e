// SPDX-License-Identifier: MIT
// checksum_tree: prints the SHA-256 of every file under the given paths, in
// sha256sum's format, while a progress bar runs on standard error. Ctrl-C,
// SIGTERM and SIGHUP cancel cleanly. Without a path it checksums a generated
// workload.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checksum_job.hpp"
#include "console.hpp"
#include "interruption.hpp"
#include "options.hpp"
#include "ostd/progress/core.hpp"
#include "ostd/progress/bar.hpp"
#include "workload.hpp"

namespace {

// The status the callback returns to cancel; it comes back unchanged from
// the library call that notified.
constexpr ostd::progress::Status kCancelled = -125;
constexpr int kExitSignalBase = 128; // 128 + the signal's number, as shells report it
// run()'s answer when standard output is a closed pipe: the program then
// ends by SIGPIPE, as it would had the signal not been ignored.
constexpr int kExitBrokenPipe = -1;

std::string count(std::uint64_t number, const char *one, const char *many) {
    return std::to_string(number) + " " + (number == 1 ? one : many);
}

std::string files(std::uint64_t number) { return count(number, "file", "files"); }

// Every line after a failed write is lost: say so and fail, as sha256sum does.
int outputFailed(Console &console) {
    if (console.outputError() == EPIPE) return kExitBrokenPipe;
    console.message(std::string("checksum_tree: write error on standard output: ") +
                    std::strerror(console.outputError()));
    return 1;
}

int run(const Arguments &arguments) {
    const volatile std::sig_atomic_t &interrupted = interruption::firstSignal();
    ostd::progress::TerminalBar::Options barOptions;
    barOptions.cancelStatus = kCancelled;
    ostd::progress::TerminalBar bar(barOptions);
    Console console(bar);
    Tally tally;
    std::optional<Workload> workload;
    std::vector<std::filesystem::path> paths = arguments.paths;
    double paceMiB = arguments.maxRateMiB.value_or(0.0);
    if (paths.empty()) {
        workload.emplace(arguments.workloadMiB, interrupted);
        paths.push_back(workload->root());
        paceMiB = arguments.maxRateMiB.value_or(kDefaultWorkloadPaceMiB);
        console.message("checksum_tree: no path given; generated " + files(workload->files()) + ", " +
                        formatMiB(static_cast<double>(workload->bytes())) + ", in " + workload->folder().string() +
                        " (removed at the end)");
    }

    // A signal or lost output cancels; the bar then ends as cancelled.
    ostd::progress::Callback callback{[&](const ostd::progress::Notification &notification) {
        if (interrupted != 0 || console.outputError() != 0) bar.requestCancel();
        return bar(notification);
    }};
    const auto announce = [&](Stage stage) {
        if (stage == Stage::scanning) {
            console.message("checksum_tree: scanning " + count(paths.size(), "path", "paths"));
            return;
        }
        // The rate in bytes, where there are bytes to count: with none known
        // (a named pipe or device), a rate in bytes would be the notional
        // costs' alone; the bar keeps its percent a second.
        if (tally.bytesTotal > 0) bar.setTotal(static_cast<double>(tally.bytesTotal), "B");
        console.message("checksum_tree: hashing " + files(tally.filesTotal) + ", " +
                        formatMiB(static_cast<double>(tally.bytesTotal)));
    };
    ChecksumJob job(
        JobOptions{paceMiB * 1024.0 * 1024.0, arguments.jobs, arguments.followFileLinks, &callback.stopSource()}, tally,
        [&](const std::string &line) { console.result(line); },
        [&](const std::string &problem) { console.message("checksum_tree: " + problem); }, announce);
    // A signal stops the job within one chunk or one pace slice, on every
    // thread, not only at the next notification.
    interruption::registerStop(&callback.stopSource());
    struct Withdraw {
        ~Withdraw() { interruption::registerStop(nullptr); }
    } withdraw;
    if (interrupted != 0) callback.requestStop(kCancelled); // a signal while the workload was written
    try {
        ostd::progress::CallbackScope listening{callback};
        job.run(paths);
        console.flush();
    } catch (const ostd::progress::Error &error) {
        if (error.status() != kCancelled) {
            console.message("checksum_tree: failed with status " + std::to_string(error.status()));
            return 1;
        }
        if (console.outputError() != 0) return outputFailed(console);
        console.message("checksum_tree: cancelled after " + std::to_string(tally.filesDone) + " of " +
                        files(tally.filesTotal) + " (" + formatMiB(static_cast<double>(tally.bytesHashed)) + " of " +
                        formatMiB(static_cast<double>(tally.bytesTotal)) + " hashed)");
        return kExitSignalBase + interrupted;
    }
    // The last line may fail with no notification left to cancel at.
    if (console.outputError() != 0) return outputFailed(console);

    const double seconds = bar.elapsedSeconds();
    char rate[64];
    std::snprintf(rate, sizeof rate, " in %.1f s", seconds);
    std::string summary = "checksum_tree: " + files(tally.filesHashed) + ", " +
                          formatMiB(static_cast<double>(tally.bytesHashed)) + " hashed" + rate + " (" +
                          formatMiB(seconds > 0.0 ? static_cast<double>(tally.bytesHashed) / seconds : 0.0) + "/s)";
    if (tally.filesSkipped > 0) summary += "; " + std::to_string(tally.filesSkipped) + " skipped (see above)";
    if (tally.linksNotFollowed > 0) {
        summary += "; " +
                   (arguments.followFileLinks ? count(tally.linksNotFollowed, "link to a folder", "links to folders")
                                              : count(tally.linksNotFollowed, "link", "links")) +
                   " not followed";
    }
    if (tally.danglingLinks > 0) summary += "; " + count(tally.danglingLinks, "dangling link", "dangling links");
    if (tally.specialFiles > 0) {
        summary += "; " + count(tally.specialFiles, "device, pipe or socket", "devices, pipes or sockets") + " not read";
    }
    console.message(summary);
    return tally.filesSkipped > 0 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    const Arguments arguments = parseArguments(argc, argv);
    interruption::install();
    int status = 1;
    try {
        status = run(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "checksum_tree: %s\n", error.what());
        return 1;
    }
    if (status == kExitBrokenPipe) {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
        return kExitSignalBase + SIGPIPE;
    }
    return status;
}
