// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_spawn.hpp: starting a child program for
 * runChild(). Internal.
 *
 * On Linux the child is cloned as posix_spawn clones it (the calling thread
 * waits while the child shares its memory, until exec), with three
 * differences that posix_spawn cannot give:
 *  - it asks the kernel for SIGKILL when its parent thread ends, before exec,
 *    so that it never outlives a parent that dies however it dies;
 *  - it sends its parent no signal when it ends. The kernel then never reaps
 *    it for a host that ignores SIGCHLD, and neither waitpid(-1) nor
 *    wait() in a host's handler sees it: only runChild waits for it;
 *  - a failure says which step failed (the working folder or the program).
 * Elsewhere posix_spawn starts it, without these.
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_SPAWN_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_SPAWN_HPP

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#else
#include <spawn.h>
#endif

/* The process's environment, which POSIX leaves to the program to declare. */
extern char **environ;

namespace ostd::progress::detail {

// What the child's descriptors 0 to 3 become (-1: not given).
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
};

struct Spawned {
    pid_t pid = -1;
    int pidfd = -1;        // -1 where the system gives none
    bool ownWaiter = true; // no one but us can reap it (see the top)
    // When the start failed: which step, and the system's error.
    enum class Failure { none, workingDirectory, program } failure = Failure::none;
    int error = 0;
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
        std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return candidates;
}

#if defined(__linux__)

// Everything the cloned child reads, made ready before the clone: between
// the clone and exec it shares this process's memory and calls nothing but
// the kernel.
struct CloneSetup {
    SpawnDescriptors descriptors;
    const char *workingDirectory = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *const *candidates = nullptr;
    std::size_t candidateCount = 0;
    pid_t parent = 0;
    long closeFrom = 0;   // the first descriptor the program is not given
    long closeUntil = 0;  // past the last one a host may have left open
    // Written by the child when a step fails; read once the parent resumes.
    int failedStep = 0; // 1: the working folder, 2: the program, 3: the setup
    int error = 0;
};

// The kernel's own record of a signal's action, as x86-64 and AArch64 lay it
// out: the C library's sigaction() is not called in the child, because a
// sanitizer's wrapper of it would write to this process's memory.
inline constexpr long kKernelSigsetBytes = (_NSIG - 1) / 8;
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#if defined(__clang__) || defined(__GNUC__)
#define OSTD_PROGRESS_DETAIL_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define OSTD_PROGRESS_DETAIL_NO_SANITIZE
#endif

OSTD_PROGRESS_DETAIL_NO_SANITIZE inline long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(number, a, b, c, d);
}

OSTD_PROGRESS_DETAIL_NO_SANITIZE inline int childFails(CloneSetup *setup, int step) {
    setup->failedStep = step;
    setup->error = errno;
    rawCall(SYS_exit_group, 127);
    return 127;
}

OSTD_PROGRESS_DETAIL_NO_SANITIZE inline int clonedChild(void *argument) {
    CloneSetup *setup = static_cast<CloneSetup *>(argument);
    // Default actions and an empty mask: what the host handles, ignores or
    // blocks (SIGPIPE, SIGCHLD) is not the program's business. Every action
    // is reset before the mask opens, so no handler of the host runs here.
#if defined(__x86_64__) || defined(__aarch64__)
    for (long number = 1; number < _NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        KernelSigaction action{};
        action.handler = SIG_DFL;
        rawCall(SYS_rt_sigaction, number, reinterpret_cast<long>(&action), 0, kKernelSigsetBytes);
    }
#else
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        ::signal(number, SIG_DFL);
    }
#endif
    // A group of its own: the stop reaches what it starts, and a Ctrl-C at
    // the terminal reaches it only through the stop.
    if (rawCall(SYS_setpgid, 0, 0) != 0) return childFails(setup, 3);
    // Ended with its parent; a parent that died before this line ends it now.
    if (rawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) return childFails(setup, 3);
    if (rawCall(SYS_getppid) != setup->parent) rawCall(SYS_exit_group, 127);
    const SpawnDescriptors &d = setup->descriptors;
    const int sources[4] = {d.input, d.output, d.errors, d.channel};
    for (long target = 0; target < 4; ++target)
        if (sources[target] >= 0 && rawCall(SYS_dup3, sources[target], target, 0) < 0) return childFails(setup, 3);
    // Descriptors the host left without close-on-exec stay out of the child.
#if defined(SYS_close_range)
    if (rawCall(SYS_close_range, setup->closeFrom, ~0L, 0) != 0)
#endif
        for (long fd = setup->closeFrom; fd < setup->closeUntil; ++fd)
            rawCall(SYS_close, fd);
    unsigned long none[4] = {0, 0, 0, 0}; // as the kernel reads a signal set, longer than it needs
    rawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none[0]), 0, kKernelSigsetBytes);
    if (setup->workingDirectory != nullptr && rawCall(SYS_chdir, reinterpret_cast<long>(setup->workingDirectory)) != 0)
        return childFails(setup, 1);
    // As execvp(): a folder that has the program but refuses it is the
    // answer if no later folder runs it; never a shell for a script without
    // its #! line.
    int refused = 0;
    for (std::size_t i = 0; i < setup->candidateCount; ++i) {
        rawCall(SYS_execve, reinterpret_cast<long>(setup->candidates[i]), reinterpret_cast<long>(setup->argv),
                reinterpret_cast<long>(setup->envp));
        const int error = errno;
        if (error == EACCES) refused = EACCES;
        if (error != ENOENT && error != ENOTDIR && error != EACCES && error != ESTALE && error != ELOOP &&
            error != ENAMETOOLONG && error != ENODEV && error != ETIMEDOUT)
            break;
    }
    if (refused != 0 && errno != EACCES) errno = refused;
    return childFails(setup, 2);
}

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// Starts the child; on failure the child is already reaped and the result
// says why.
inline Spawned spawnChild(const SpawnRequest &request) {
    std::vector<char *> argv;
    for (const std::string &argument : request.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : request.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    const std::vector<std::string> candidates = programCandidates(request.arguments[0]);
    std::vector<const char *> candidatePointers;
    for (const std::string &candidate : candidates)
        candidatePointers.push_back(candidate.c_str());

    CloneSetup setup;
    setup.descriptors = request.descriptors;
    setup.workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.candidates = candidatePointers.data();
    setup.candidateCount = candidatePointers.size();
    setup.parent = ::getpid();
    setup.closeFrom = request.descriptors.channel >= 0 ? 4 : 3;
    rlimit limit{};
    setup.closeUntil = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                           : 65536;

    // The child's stack; the guard page below it turns an overflow into a
    // crash of the child rather than a write into this process's memory.
    constexpr std::size_t kStack = 64 * 1024;
    const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    void *region = ::mmap(nullptr, kStack + static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    Spawned spawned;
    if (region == MAP_FAILED) {
        spawned.failure = Spawned::Failure::program;
        spawned.error = errno;
        return spawned;
    }
    ::mprotect(region, static_cast<std::size_t>(page), PROT_NONE);
    char *stackTop = static_cast<char *>(region) + page + kStack;

    // No signal handler of the host may run in the child while it shares
    // this memory: every signal waits, here, until the clone has exec'd.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    int pidfd = -1;
    constexpr int kShared = CLONE_VM | CLONE_VFORK; // and no exit signal: see the top
    pid_t pid = ::clone(clonedChild, stackTop, kShared | CLONE_PIDFD, &setup, &pidfd);
    int cloneError = errno;
    if (pid < 0 && cloneError == EINVAL) { // a kernel before pidfds
        pidfd = -1;
        pid = ::clone(clonedChild, stackTop, kShared, &setup, nullptr);
        cloneError = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::munmap(region, kStack + static_cast<std::size_t>(page));

    if (pid < 0) {
        spawned.failure = Spawned::Failure::program;
        spawned.error = cloneError;
        return spawned;
    }
    if (setup.failedStep != 0) {
        int status = 0;
        while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) ::close(pidfd);
        spawned.failure = setup.failedStep == 1 ? Spawned::Failure::workingDirectory : Spawned::Failure::program;
        spawned.error = setup.error;
        return spawned;
    }
    spawned.pid = pid;
    spawned.pidfd = pidfd;
    return spawned;
}

#else // not Linux: posix_spawn, which a host's own waiting can outrun

inline Spawned spawnChild(const SpawnRequest &request) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const SpawnDescriptors &d = request.descriptors;
    const int sources[4] = {d.input, d.output, d.errors, d.channel};
    for (int target = 0; target < 4; ++target)
        if (sources[target] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    Spawned spawned;
    spawned.ownWaiter = false;
    if (!request.workingDirectory.empty()) {
        spawned.failure = Spawned::Failure::workingDirectory;
        spawned.error = ENOTSUP;
    } else {
        std::vector<char *> argv;
        for (const std::string &argument : request.arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &entry : request.environment)
            envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        if (error != 0) {
            spawned.failure = Spawned::Failure::program;
            spawned.error = error;
        } else {
            spawned.pid = pid;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

#endif

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_SPAWN_HPP */
