// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_keeper_linux.hpp: the child's keeper, on Linux.
 * Internal.
 *
 * The program is not this process's child but the child of a keeper: a
 * process that shares this one's memory (as posix_spawn's child does, so
 * nothing of the host is copied), runs on a stack of its own, makes system
 * calls only (by instruction: it writes no errno, no lock, nothing of the
 * host's) and never calls exec. That is what makes the child's end this
 * library's to see, whatever the host does:
 *  - the keeper sends no signal when it ends (it is never exec'd, so the
 *    kernel keeps the exit signal it was made with: none). The kernel never
 *    reaps it for a host that ignores SIGCHLD, waitpid(-1) and wait() never
 *    see it, and the program, being the keeper's child, is no one else's
 *    to reap. The keeper writes the program's status down a pipe before it
 *    ends: even a host that takes the keeper's own end (__WALL) cannot take
 *    that;
 *  - the keeper gets SIGKILL when the thread that started it ends, and the
 *    program gets SIGKILL when the keeper ends: a program never outlives a
 *    parent that dies, however it dies;
 *  - the keeper holds the program's exit until it has sent the stop's
 *    SIGKILL to what the program left in its group, while the program's
 *    pid still names that group;
 *  - each step of the start that fails says which it was.
 * The keeper holds none of this process's descriptors but the program's
 * and its two pipes, and keeps every signal blocked but SIGKILL. The
 * parent's side of it is child_handle_linux.hpp.
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_KEEPER_LINUX_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_KEEPER_LINUX_HPP

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ostd/progress/detail/child_spawn.hpp"
#if OSTD_PROGRESS_DETAIL_CHILD_KEEPER

// The C library's clone under its second name, which no sanitizer wraps:
// their wrapper of clone() would run their runtime in the keeper, whose
// thread pointer is the host thread's.
extern "C" int __clone(int (*entry)(void *), void *stack, int flags, void *argument, ...);

namespace ostd::progress::detail {

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// Everything the keeper and the program read, made ready before the keeper
// starts; the host thread waits, not touching it, until the program has
// exec'd. They call nothing but the kernel: no lock, no errno, no memory of
// the host's but this.
struct KeeperSetup {
    SpawnDescriptors descriptors;
    int statusWrite = -1; // the keeper's reports
    int control = -1;     // the parent's requests (ChildSignal bytes)
    const char *workingDirectory = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *const *candidates = nullptr;
    std::size_t candidateCount = 0;
    pid_t parent = 0;
    long closeUntil = 0;          // past the last descriptor a host may have open
    char *parentPidField = nullptr; // in the program's environment, written by the keeper
    char *programStackTop = nullptr; // the program's stack until exec
};

// What the program reads from the keeper's stack, which it shares until exec.
struct ProgramStart {
    const KeeperSetup *setup;
    int execReport;
    long keeper;
};

// The keeper's reports: the start, then the end.
struct KeeperReport {
    enum Kind : int { started = 1, failed = 2, ended = 3 };
    int kind = 0;
    int value = 0; // started: the program's pid; failed: the step; ended: the wait status
    int error = 0; // failed: the system's error
};
enum KeeperStep : int { kStepSetup = 1, kStepWorkingDirectory = 2, kStepProgram = 3 };

// The kernel's own record of a signal's action, as x86-64 and AArch64 lay it
// out.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
inline constexpr long kKernelSigsetBytes = (_NSIG - 1) / 8;

// A system call by instruction: the result, or minus the error. Not the C
// library's syscall(), which writes errno, and errno is the host thread's
// (the keeper shares its thread pointer).
OSTD_PROGRESS_DETAIL_RAW inline long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#endif
}

// The error of a call's result, or 0.
OSTD_PROGRESS_DETAIL_RAW inline int rawError(long result) {
    return result < 0 && result > -4096 ? static_cast<int>(-result) : 0;
}

[[noreturn]] OSTD_PROGRESS_DETAIL_RAW inline void rawExit(int status) {
    for (;;)
        raw(SYS_exit_group, status);
}

OSTD_PROGRESS_DETAIL_RAW inline void rawReport(int fd, int kind, int value, int error) {
    KeeperReport report;
    report.kind = kind;
    report.value = value;
    report.error = error;
    while (rawError(raw(SYS_write, fd, reinterpret_cast<long>(&report), sizeof report)) == EINTR) {
    }
}

// The program, between its start and exec. Never returns.
[[noreturn]] OSTD_PROGRESS_DETAIL_RAW inline void programMain(const KeeperSetup *setup, int execReport, long keeper) {
    // A group of its own: the stop reaches what it starts, and a Ctrl-C at
    // the terminal reaches it only through the stop.
    if (const int error = rawError(raw(SYS_setpgid, 0, 0))) {
        rawReport(execReport, KeeperReport::failed, kStepSetup, error);
        rawExit(127);
    }
    // Ended with its keeper; a keeper already gone ends it now.
    raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (raw(SYS_getppid) != keeper) rawExit(127);
    unsigned long none[4] = {0, 0, 0, 0}; // read by the kernel as a signal set
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none[0]), 0, kKernelSigsetBytes);
    if (setup->workingDirectory != nullptr) {
        if (const int error = rawError(raw(SYS_chdir, reinterpret_cast<long>(setup->workingDirectory)))) {
            rawReport(execReport, KeeperReport::failed, kStepWorkingDirectory, error);
            rawExit(127);
        }
    }
    // As execvp(): a folder that has the program but refuses it is the
    // answer if no later folder runs it; never a shell for a file without
    // its #! line.
    int refused = 0;
    int error = ENOENT;
    for (std::size_t i = 0; i < setup->candidateCount; ++i) {
        error = rawError(raw(SYS_execve, reinterpret_cast<long>(setup->candidates[i]),
                             reinterpret_cast<long>(setup->argv), reinterpret_cast<long>(setup->envp)));
        if (error == EACCES) refused = EACCES;
        if (error != ENOENT && error != ENOTDIR && error != EACCES && error != ESTALE && error != ELOOP &&
            error != ENAMETOOLONG && error != ENODEV && error != ETIMEDOUT)
            break;
    }
    if (refused != 0 && (error == ENOENT || error == ENOTDIR)) error = refused;
    rawReport(execReport, KeeperReport::failed, kStepProgram, error);
    rawExit(127);
}

OSTD_PROGRESS_DETAIL_RAW inline int programEntry(void *argument) {
    const ProgramStart *start = static_cast<const ProgramStart *>(argument);
    programMain(start->setup, start->execReport, start->keeper);
}

OSTD_PROGRESS_DETAIL_RAW inline void signalProgram(long program, int number) {
    raw(SYS_kill, -program, number); // its group: what it started too
    raw(SYS_kill, program, number);  // itself, should it have left its group
}

// The keeper: starts the program, passes the parent's requests on, and
// reports the program's end. Never returns.
[[noreturn]] OSTD_PROGRESS_DETAIL_RAW inline void keeperMain(const KeeperSetup *setup) {
    raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (raw(SYS_getppid) != setup->parent) rawExit(0);
    // Default actions, in the keeper's own table: the host's handlers,
    // what it ignores (SIGCHLD, SIGPIPE) are not the program's business.
    // The mask stays full: no signal but SIGKILL reaches the keeper.
    for (long number = 1; number < _NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        KernelSigaction action{};
        action.handler = SIG_DFL;
        raw(SYS_rt_sigaction, number, reinterpret_cast<long>(&action), 0, kKernelSigsetBytes);
    }
    // The program's descriptors at 0 to 3, the keeper's pipes at 4 and 5,
    // nothing else of the host's.
    const SpawnDescriptors &d = setup->descriptors;
    const int sources[4] = {d.input, d.output, d.errors, d.channel};
    for (long target = 0; target < 4; ++target) {
        if (sources[target] < 0) {
            raw(SYS_close, target);
        } else if (const int error = rawError(raw(SYS_dup3, sources[target], target, 0))) {
            rawReport(setup->statusWrite, KeeperReport::failed, kStepSetup, error);
            rawExit(0);
        }
    }
    for (const int pair : {0, 1}) {
        const int from = pair == 0 ? setup->statusWrite : setup->control;
        if (const int error = rawError(raw(SYS_dup3, from, 4 + pair, O_CLOEXEC))) {
            rawReport(setup->statusWrite, KeeperReport::failed, kStepSetup, error);
            rawExit(0);
        }
    }
    constexpr int status = 4;
    constexpr int control = 5;
#if defined(SYS_close_range)
    if (raw(SYS_close_range, 6, ~0L, 0) != 0)
#endif
        for (long fd = 6; fd < setup->closeUntil; ++fd)
            raw(SYS_close, fd);

    int execReport[2] = {-1, -1};
    if (const int error = rawError(raw(SYS_pipe2, reinterpret_cast<long>(execReport), O_CLOEXEC))) {
        rawReport(status, KeeperReport::failed, kStepSetup, error);
        rawExit(0);
    }
    const long keeper = raw(SYS_getpid);
    if (setup->parentPidField != nullptr) writeParentPid(setup->parentPidField, keeper);
    // The program shares this memory until exec, as vfork's child does; the
    // keeper waits meanwhile. Its exit signal is SIGCHLD, to the keeper,
    // whose SIGCHLD action is now the default. (The C library's clone may
    // write errno on a failure: the host thread is then still waiting in
    // runChild for the start, and reads none.)
    ProgramStart start{setup, execReport[1], keeper};
    int programFd = -1;
    constexpr int kShared = CLONE_VM | CLONE_VFORK | SIGCHLD;
    long program = __clone(programEntry, setup->programStackTop, kShared | CLONE_PIDFD, &start, &programFd);
    if (program < 0) {
        programFd = -1;
        program = __clone(programEntry, setup->programStackTop, kShared, &start);
    }
    raw(SYS_close, execReport[1]);
    if (program < 0) {
        rawReport(status, KeeperReport::failed, kStepSetup, EAGAIN);
        rawExit(0);
    }
    KeeperReport failure;
    long got = 0;
    while (rawError(got = raw(SYS_read, execReport[0], reinterpret_cast<long>(&failure), sizeof failure)) == EINTR) {
    }
    if (got == static_cast<long>(sizeof failure)) { // exec failed: the program has ended
        int ignored = 0;
        while (rawError(raw(SYS_wait4, program, reinterpret_cast<long>(&ignored), 0, 0)) == EINTR) {
        }
        rawReport(status, KeeperReport::failed, failure.value, failure.error);
        rawExit(0);
    }
    raw(SYS_close, execReport[0]);
    rawReport(status, KeeperReport::started, static_cast<int>(program), 0);

    bool stopSent = false;
    bool parentGone = false;
    for (;;) {
        pollfd fds[2] = {{control, POLLIN, 0}, {programFd, POLLIN, 0}};
        const timespec tick{0, 20 * 1000 * 1000};
        const bool waitForEvents = programFd >= 0 && !parentGone;
        raw(SYS_ppoll, reinterpret_cast<long>(parentGone ? &fds[1] : &fds[0]),
            parentGone ? (programFd >= 0 ? 1 : 0) : (programFd >= 0 ? 2 : 1),
            waitForEvents ? 0 : reinterpret_cast<long>(&tick), 0, kKernelSigsetBytes);
        if (!parentGone && fds[0].revents != 0) {
            char requests[64];
            const long n = raw(SYS_read, control, reinterpret_cast<long>(requests), sizeof requests);
            const int error = rawError(n);
            if (n == 0 || (error != 0 && error != EINTR && error != EAGAIN)) {
                parentGone = true; // whatever left runChild without its wait: nothing outlives it
                stopSent = true;
                signalProgram(program, SIGKILL);
            }
            for (long i = 0; i < n; ++i) {
                if (requests[i] == static_cast<char>(ChildSignal::stopSent)) stopSent = true;
                if (requests[i] == static_cast<char>(ChildSignal::terminate)) signalProgram(program, SIGTERM);
                if (requests[i] == static_cast<char>(ChildSignal::kill)) signalProgram(program, SIGKILL);
            }
            continue;
        }
        siginfo_t info;
        info.si_pid = 0; // one store: a call to memset could be a sanitizer's
        if (raw(SYS_waitid, P_PID, program, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT, 0) != 0)
            break;
        if (info.si_pid == 0) continue;
        // Ended: a request sent before this moment still counts.
        char requests[64];
        const long n = raw(SYS_recvfrom, control, reinterpret_cast<long>(requests), sizeof requests, MSG_DONTWAIT, 0);
        for (long i = 0; i < n; ++i)
            stopSent = stopSent || requests[i] == static_cast<char>(ChildSignal::stopSent);
        if (stopSent) raw(SYS_kill, -program, SIGKILL);
        int waitStatus = 0;
        while (rawError(raw(SYS_wait4, program, reinterpret_cast<long>(&waitStatus), 0, 0)) == EINTR) {
        }
        rawReport(status, KeeperReport::ended, waitStatus, 0);
        rawExit(0);
    }
    rawExit(0);
}

OSTD_PROGRESS_DETAIL_RAW inline int keeperEntry(void *setup) { keeperMain(static_cast<const KeeperSetup *>(setup)); }

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_KEEPER */
#endif /* OSTD_PROGRESS_DETAIL_CHILD_KEEPER_LINUX_HPP */
