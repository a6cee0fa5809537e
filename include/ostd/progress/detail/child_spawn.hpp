// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_spawn.hpp: what runChild() asks for when it
 * starts a child, and the handle it gets back. Internal.
 *
 * The handle starts the program, sends it signals and says when it ended
 * and how. On Linux with glibc (x86-64, AArch64: the kernel records it
 * knows) a keeper stands between (child_handle_linux.hpp); else
 * posix_spawn starts the program directly (child_spawn_posix.hpp).
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_SPAWN_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_SPAWN_HPP

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/types.h>

// Whether a keeper starts the child: Linux with glibc, on the processors
// whose kernel records the keeper knows.
#if defined(__linux__) && defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
#define OSTD_PROGRESS_DETAIL_CHILD_KEEPER 1
#else
#define OSTD_PROGRESS_DETAIL_CHILD_KEEPER 0
#endif

namespace ostd::progress::detail {

// What the child's descriptors 0 to 3 become (-1: not given). Each is above
// the standard descriptors, so that moving one never overwrites another.
struct SpawnDescriptors {
    int input = -1;
    int output = -1;
    int errors = -1;
    int channel = -1;
};

struct SpawnRequest {
    std::vector<std::string> arguments;
    std::vector<std::string> environment; // "NAME=VALUE"
    std::string workingDirectory;         // empty: this process's
    SpawnDescriptors descriptors;
    // Where the child's parent's pid goes in the environment, as ten digits
    // (the channel's PARENT): entry, then offset in it; none when npos.
    std::size_t parentPidEntry = std::string::npos;
    std::size_t parentPidOffset = 0;
};

// Code the keeper runs beside the host thread that made it, on a stack of
// its own: nothing a sanitizer watches (its runtime would take the host
// thread for itself), and no stack guard (it is read through the host
// thread's pointer, which may be gone by the time SIGKILL comes).
#if defined(__clang__) || defined(__GNUC__)
#define OSTD_PROGRESS_DETAIL_RAW                                                                                       \
    __attribute__((no_sanitize("address", "thread", "undefined"), noinline, no_stack_protector))
#else
#define OSTD_PROGRESS_DETAIL_RAW
#endif

inline constexpr std::size_t kParentPidDigits = 10;

// `pid` as exactly kParentPidDigits decimal digits, into `field`.
OSTD_PROGRESS_DETAIL_RAW inline void writeParentPid(char *field, long pid) noexcept {
    for (std::size_t i = kParentPidDigits; i-- > 0; pid /= 10)
        field[i] = static_cast<char>('0' + pid % 10);
}

// How the start went: on failure, which step failed and the system's error.
struct SpawnOutcome {
    enum class Failure { none, workingDirectory, program } failure = Failure::none;
    int error = 0;
};

// How the program ended, as its parent saw it.
struct ChildEnd {
    bool statusKnown = false;
    int exitCode = -1;
    int signal = 0;
};

// What the handle is asked to do to the program.
enum class ChildSignal : char {
    stopSent = 's',  // the stop has been sent: if it ends now, its group goes with it
    terminate = 't', // SIGTERM to its group and to it
    kill = 'k',      // SIGKILL to its group and to it
};

// Where a program named without a slash is looked for, in the order
// execvp() would try: the parent works this out, the child only tries.
inline std::vector<std::string> programCandidates(const std::string &program) {
    if (program.find('/') != std::string::npos) return {program};
    const char *path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = folders.find(':', begin);
        const std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return candidates;
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_SPAWN_HPP */
