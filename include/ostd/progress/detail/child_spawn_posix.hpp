// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_spawn_posix.hpp: the child's handle where there
 * is no keeper (systems other than Linux): posix_spawn starts the program as
 * this process's own child. Internal. What the keeper gives on Linux is not
 * had here: a host that reaps every child can take the status (it is then
 * said to be lost), and a parent that dies leaves the program running.
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_SPAWN_POSIX_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_SPAWN_POSIX_HPP

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostd/progress/detail/child_spawn.hpp"
#if !OSTD_PROGRESS_DETAIL_CHILD_KEEPER

// Starts a program with posix_spawnp as a direct child in a process group of its own, then signals
// it and collects its end. A successful start() stores the pid that send(), takeEnd() and the
// destructor act on; while it is not positive they do nothing. takeEnd() polls without blocking
// and clears the pid once it reports an end, so an end is delivered once. The destructor instead
// kills a program still held and blocks until it is reaped.
extern char **environ;

namespace ostd::progress::detail {

class ChildHandle {
  public:
    ChildHandle() = default;
    ChildHandle(const ChildHandle &) = delete;
    ChildHandle &operator=(const ChildHandle &) = delete;
    ~ChildHandle() {
        if (program_ > 0) {
            signalProgram(SIGKILL);
            int status = 0;
            // Only an interrupted wait is retried; any other error, such as ECHILD when the status
            // was already taken, ends the loop.
            while (::waitpid(program_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool start(const SpawnRequest &request, SpawnOutcome &outcome) {
        if (!request.workingDirectory.empty()) { // no portable way to start a child elsewhere
            outcome.failure = SpawnOutcome::Failure::workingDirectory;
            outcome.error = ENOTSUP;
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        const SpawnDescriptors &d = request.descriptors;
        const int sources[4] = {d.input, d.output, d.errors, d.channel};
        // A source of -1 adds no action, so the child inherits that descriptor as it stands here.
        for (int target = 0; target < 4; ++target)
            if (sources[target] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[target], target);
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        // Ignored and blocked signals survive an exec, so both are reset; otherwise the program
        // could start deaf to SIGTERM.
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Group 0 makes the child leader of a new group whose id is its pid, which lets
        // signalProgram() address the group as -program_.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        std::vector<char *> argv;
        for (const std::string &argument : request.arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        // A copy, because the pid is written in place: 1234 becomes "0000001234". An entry index
        // of npos fails the bound and writes nothing.
        std::vector<std::string> environment = request.environment;
        if (request.parentPidEntry < environment.size())
            writeParentPid(&environment[request.parentPidEntry][request.parentPidOffset], ::getpid());
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        // The error comes back as the return value, not in errno.
        const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            outcome.failure = SpawnOutcome::Failure::program;
            outcome.error = error;
            return false;
        }
        program_ = pid;
        return true;
    }

    // There is no descriptor to wait on, so the end is found by calling takeEnd().
    int endDescriptor() const noexcept { return -1; }

    void send(ChildSignal what) noexcept {
        if (program_ <= 0) return;
        if (what == ChildSignal::stopSent) stopSent_ = true;
        if (what == ChildSignal::terminate) signalProgram(SIGTERM);
        if (what == ChildSignal::kill) signalProgram(SIGKILL);
    }

    std::optional<ChildEnd> takeEnd() {
        if (program_ <= 0) return std::nullopt;
        int status = 0;
        pid_t waited = -1;
        while ((waited = ::waitpid(program_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (waited == 0) return std::nullopt;
        // If waitpid failed, the defaults stand: status unknown, exit code -1. Exit 3 gives
        // exitCode 3 and signal 0; death by SIGKILL leaves exitCode -1 and sets signal 9.
        ChildEnd end;
        if (waited == program_) {
            end.statusKnown = true;
            if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        }
        if (stopSent_) ::kill(-program_, SIGKILL); // the group may outlive its leader's pid here
        program_ = -1;
        return end;
    }

  private:
    // The second kill reaches the program even if it has moved to another group.
    void signalProgram(int number) noexcept {
        ::kill(-program_, number);
        ::kill(program_, number);
    }

    pid_t program_ = -1;
    bool stopSent_ = false;
};

} // namespace ostd::progress::detail

#endif /* !OSTD_PROGRESS_DETAIL_CHILD_KEEPER */
#endif /* OSTD_PROGRESS_DETAIL_CHILD_SPAWN_POSIX_HPP */
