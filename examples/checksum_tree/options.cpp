// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr int kExitUsage = 2;
// A bound that keeps the workload's bytes far from overflow and the disk.
constexpr std::uint64_t kMaxWorkloadMiB = 1024 * 1024;
// Being this low also makes the narrowing cast to unsigned in parseArguments lossless.
constexpr std::uint64_t kMaxJobs = 1024;

// The stream is a parameter because help writes this line to standard output, while wrongUsage
// writes it to standard error.
void usageLine(std::FILE *stream, const char *program) {
    std::fprintf(stream, "usage: %s [--jobs N] [--max-rate MIB_PER_S] [--workload MIB] [--no-follow] [PATH...]\n", program);
}

void help(const char *program) {
    usageLine(stdout, program);
    std::printf("Prints the SHA-256 of every file under each PATH, as sha256sum does, with a\n"
                "progress bar on standard error. Ctrl-C cancels. A PATH that is a link is\n"
                "followed; links to folders inside the tree are not. Links to files inside\n"
                "the tree are followed and hashed under the link's name (--no-follow: not).\n"
                "Inside the tree, links to nothing and devices, pipes and sockets are counted\n"
                "and not read (a link to /dev/null is hashed as empty). Without a PATH it\n"
                "generates a workload of %llu MiB (--workload) in a temporary folder, hashes\n"
                "it at %.0f MiB/s and removes it. --max-rate 0 removes the limit. SIGTERM and\n"
                "SIGHUP cancel too; a second signal ends it at once. --jobs hashes on N\n"
                "threads (here %u by default, one per hardware thread), with one bar and the\n"
                "results in the same order as with --jobs 1; --max-rate is for all of them.\n",
                static_cast<unsigned long long>(kDefaultWorkloadMiB), kDefaultWorkloadPaceMiB, defaultJobs());
}

// Being noreturn, it lets the parsers below go straight on after a failed check: the values they
// return have passed it.
[[noreturn]] void wrongUsage(const char *program, const std::string &problem) {
    std::fprintf(stderr, "checksum_tree: %s\n", problem.c_str());
    usageLine(stderr, program);
    std::exit(kExitUsage);
}

double parseRate(const char *program, std::string_view option, const std::string &text) {
    char *end = nullptr;
    // strtod sets errno on failure but does not clear it on success, so an old error would
    // otherwise reject a good number. With it cleared, "1e999" is caught as out of range.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The empty text needs its own test: strtod leaves end on the terminator and returns 0, which
    // would pass as "no limit". "12x" fails because end stops at the x, and "inf" and "nan" parse
    // but are not finite.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0.0) {
        wrongUsage(program, std::string(option) + " needs a number of MiB/s, 0 or more, not '" + text + "'");
    }
    return value;
}

// The unit is put directly after "a whole number", so a caller passes it with its leading space,
// or an empty string for a bare count.
std::uint64_t parseWhole(const char *program, std::string_view option, const std::string &text, const char *unit,
                         std::uint64_t max) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull also accepts leading spaces and signs, and turns "-1" into the largest value;
    // requiring digits alone rules these out.
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly || *end != '\0' || errno != 0 || value < 1 || value > max) {
        wrongUsage(program, std::string(option) + " needs a whole number" + unit + " from 1 to " + std::to_string(max) +
                                ", not '" + text + "'");
    }
    return value;
}

} // namespace

unsigned defaultJobs() {
    // The standard allows 0 here when the number is unknown; the fallback keeps the default at one
    // thread or more.
    const unsigned threads = std::thread::hardware_concurrency();
    return threads > 0 ? threads : 1;
}

// Options and paths may be mixed, and a repeated option overrides the earlier one. Arguments are
// handled from left to right, so a wrong option before --help ends the program before the help is
// printed.
Arguments parseArguments(int argc, char **argv) {
    const char *program = argv[0];
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            help(program);
            std::exit(0);
        }
        if (argument == "--no-follow") {
            arguments.followFileLinks = false;
            continue;
        }
        // Everything after "--" is a path, even if it starts with a dash.
        if (argument == "--") {
            for (++i; i < argc; ++i)
                arguments.paths.emplace_back(argv[i]);
            break;
        }
        // An empty argument and a lone "-" count as paths too.
        if (argument.size() < 2 || argument[0] != '-') {
            arguments.paths.emplace_back(argument);
            continue;
        }
        // --option VALUE or --option=VALUE
        std::string value;
        // Only the first '=' splits: "--jobs=8" leaves "--jobs" in argument and "8" in value.
        // "--jobs=" gives an empty value, which the parser refuses.
        const std::size_t equals = argument.find('=');
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
        } else if (argument == "--max-rate" || argument == "--workload" || argument == "--jobs") {
            // The next argument is taken whatever it looks like: in "--max-rate --jobs", "--jobs"
            // becomes the value and parseRate rejects it.
            if (i + 1 >= argc) wrongUsage(program, argument + " needs a value");
            value = argv[++i];
        }
        if (argument == "--max-rate") {
            // Assigned only when the option is given, so an empty optional stays distinct from an
            // explicit 0.
            arguments.maxRateMiB = parseRate(program, argument, value);
        } else if (argument == "--workload") {
            arguments.workloadMiB = parseWhole(program, argument, value, " of MiB", kMaxWorkloadMiB);
        } else if (argument == "--jobs") {
            arguments.jobs = static_cast<unsigned>(parseWhole(program, argument, value, "", kMaxJobs));
        } else {
            wrongUsage(program, "unknown option '" + argument + "'");
        }
    }
    return arguments;
}
