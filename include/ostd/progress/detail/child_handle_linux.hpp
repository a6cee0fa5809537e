// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_handle_linux.hpp: the parent's hold on a child
 * started through its keeper (child_keeper_linux.hpp), on Linux. Internal.
 * It makes the keeper, reads what it reports, passes it the stop's
 * requests, and takes its end; its destructor ends what still runs.
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_HANDLE_LINUX_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_HANDLE_LINUX_HPP

#include "ostd/progress/detail/child_keeper_linux.hpp"
#if OSTD_PROGRESS_DETAIL_CHILD_KEEPER

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostd::progress::detail {

inline int highPipe(int ends[2]) {
    int low[2] = {-1, -1};
    if (::pipe2(low, O_CLOEXEC) != 0) return -1;
    ends[0] = ::fcntl(low[0], F_DUPFD_CLOEXEC, 10);
    ends[1] = ::fcntl(low[1], F_DUPFD_CLOEXEC, 10);
    ::close(low[0]);
    ::close(low[1]);
    if (ends[0] >= 0 && ends[1] >= 0) return 0;
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    return -1;
}

// The program, as its parent holds it: the keeper's pid, the pipe it
// reports on and the socket it takes requests on.
class ChildHandle {
  public:
    ChildHandle() = default;
    ChildHandle(const ChildHandle &) = delete;
    ChildHandle &operator=(const ChildHandle &) = delete;
    ~ChildHandle() { killAndWait(); }

    // Starts the program; false with `outcome` saying why when it failed.
    bool start(const SpawnRequest &request, SpawnOutcome &outcome) {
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

        int statusPipe[2] = {-1, -1};
        int controlPair[2] = {-1, -1};
        if (highPipe(statusPipe) != 0) return failed(outcome, errno);
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, controlPair) != 0) {
            const int error = errno;
            ::close(statusPipe[0]);
            ::close(statusPipe[1]);
            return failed(outcome, error);
        }
        int highControl = ::fcntl(controlPair[1], F_DUPFD_CLOEXEC, 10);
        ::close(controlPair[1]);

        KeeperSetup setup;
        setup.descriptors = request.descriptors;
        setup.statusWrite = statusPipe[1];
        setup.control = highControl;
        setup.workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();
        setup.argv = argv.data();
        setup.envp = envp.data();
        setup.candidates = candidatePointers.data();
        setup.candidateCount = candidatePointers.size();
        setup.parent = ::getpid();
        if (request.parentPidEntry < request.environment.size())
            setup.parentPidField = envp[request.parentPidEntry] + request.parentPidOffset;
        rlimit limit{};
        setup.closeUntil = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                               : 65536;

        // The keeper's stack and the program's, a guard page below each;
        // held until the keeper has ended.
        const std::size_t page = static_cast<std::size_t>(std::max(::sysconf(_SC_PAGESIZE), 4096L));
        blockSize_ = 2 * (kStack + page);
        void *block = ::mmap(nullptr, blockSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (block == MAP_FAILED) {
            const int error = errno;
            ::close(statusPipe[0]);
            ::close(statusPipe[1]);
            ::close(controlPair[0]);
            if (highControl >= 0) ::close(highControl);
            return failed(outcome, error);
        }
        block_ = static_cast<char *>(block);
        ::mprotect(block_, page, PROT_NONE);
        ::mprotect(block_ + page + kStack, page, PROT_NONE);
        char *const keeperStackTop = block_ + page + kStack;
        setup.programStackTop = block_ + blockSize_;

        // No handler of the host's may run on the keeper's stack before it
        // resets them: every signal waits until the keeper is made.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        const long keeper = highControl >= 0 ? __clone(keeperEntry, keeperStackTop, CLONE_VM, &setup) : -1;
        const int cloneError = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(statusPipe[1]);
        if (highControl >= 0) ::close(highControl);
        status_ = statusPipe[0];
        control_ = controlPair[0];
        if (keeper < 0) {
            releaseBlock();
            closeAll();
            return failed(outcome, highControl >= 0 ? cloneError : EMFILE);
        }
        keeper_ = static_cast<pid_t>(keeper);

        KeeperReport report;
        if (!readReport(report) || report.kind != KeeperReport::started) {
            const bool said = report.kind == KeeperReport::failed;
            reapKeeper();
            closeAll();
            outcome.failure = said && report.value == kStepWorkingDirectory ? SpawnOutcome::Failure::workingDirectory
                                                                           : SpawnOutcome::Failure::program;
            outcome.error = said ? report.error : ECHILD;
            return false;
        }
        program_ = report.value;
        return true;
    }

    // The pipe that becomes readable when the program has ended.
    int endDescriptor() const noexcept { return status_; }

    void send(ChildSignal what) noexcept {
        if (control_ < 0) return;
        const char byte = static_cast<char>(what);
        ::send(control_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // The program's end, once it has ended (nothing while it runs).
    std::optional<ChildEnd> takeEnd() {
        if (status_ < 0) return std::nullopt;
        pollfd ready{status_, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return std::nullopt;
        KeeperReport report;
        ChildEnd end;
        if (readReport(report) && report.kind == KeeperReport::ended) {
            end.statusKnown = true;
            if (WIFEXITED(report.value)) end.exitCode = WEXITSTATUS(report.value);
            if (WIFSIGNALED(report.value)) end.signal = WTERMSIG(report.value);
        } // else the keeper was killed before it could say: the status is lost
        reapKeeper();
        closeAll();
        program_ = -1;
        return end;
    }

  private:
    static bool failed(SpawnOutcome &outcome, int error) {
        outcome.failure = SpawnOutcome::Failure::program;
        outcome.error = error;
        return false;
    }

    bool readReport(KeeperReport &report) noexcept {
        for (;;) {
            const ssize_t got = ::read(status_, &report, sizeof report);
            if (got < 0 && errno == EINTR) continue;
            return got == static_cast<ssize_t>(sizeof report);
        }
    }

    // The keeper, never exec'd, is reaped at once after it reported; a host
    // that waits for every kind of child (__WALL) may have taken it first:
    // its end is then the end of the pipe it reports on (a second at most;
    // its stacks stay mapped, lost, should even that not come).
    void reapKeeper() noexcept {
        if (keeper_ <= 0) return;
        int ignored = 0;
        pid_t waited = -1;
        while ((waited = ::waitpid(keeper_, &ignored, __WALL)) < 0 && errno == EINTR) {
        }
        keeper_ = -1;
        if (waited < 0) {
            char rest[64];
            for (int tries = 0; status_ >= 0 && tries < 50; ++tries) {
                pollfd ready{status_, POLLIN, 0};
                if (::poll(&ready, 1, 20) == 1 && ::read(status_, rest, sizeof rest) == 0) {
                    releaseBlock();
                    return;
                }
            }
            block_ = nullptr; // it may still run on them: left mapped
            return;
        }
        releaseBlock();
    }

    void releaseBlock() noexcept {
        if (block_ != nullptr) ::munmap(block_, blockSize_);
        block_ = nullptr;
    }

    void closeAll() noexcept {
        if (status_ >= 0) ::close(status_);
        if (control_ >= 0) ::close(control_);
        status_ = control_ = -1;
    }

    // Only a failure in the middle (an exception, a cancelled thread) leaves
    // the program running here: it is killed with its group, and waited for.
    void killAndWait() noexcept {
        if (keeper_ > 0) {
            send(ChildSignal::kill);
            if (control_ >= 0) ::close(control_); // the keeper's cue that runChild has gone
            control_ = -1;
            KeeperReport report;
            while (status_ >= 0 && readReport(report) && report.kind != KeeperReport::ended) {
            }
            reapKeeper();
        }
        closeAll();
    }

    static constexpr std::size_t kStack = 64 * 1024;
    pid_t keeper_ = -1;
    pid_t program_ = -1;
    char *block_ = nullptr;
    std::size_t blockSize_ = 0;
    int status_ = -1;
    int control_ = -1;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_KEEPER */
#endif /* OSTD_PROGRESS_DETAIL_CHILD_HANDLE_LINUX_HPP */
