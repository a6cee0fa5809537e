// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_process.hpp: one child of runChild(), from its
 * start to its last wait. Internal: include <ostd/progress/process.hpp>.
 */
#ifndef OSTD_PROGRESS_DETAIL_CHILD_PROCESS_HPP
#define OSTD_PROGRESS_DETAIL_CHILD_PROCESS_HPP

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostd/progress/child_protocol.hpp"
#include "ostd/progress/detail/child_spawn.hpp"

namespace ostd::progress::detail {

inline void closeQuietly(int &fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A descriptor of ours that closes itself.
struct OwnedDescriptor {
    int fd = -1;
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int value) : fd(value) {}
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
    ~OwnedDescriptor() { closeQuietly(fd); }
    int release() noexcept { return std::exchange(fd, -1); }
};

// A copy above the standard descriptors, close-on-exec: the child's
// rearrangement of 0 to 3 never overwrites one source with another.
inline int highCopy(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "ostd::progress::runChild: fcntl");
    return copy;
}

// The child's label on this thread's label path: a scope over a buffer of
// this object's, made anew when the text changes.
class ChildLabel {
  public:
    void show(const std::string &text) {
        scope_.reset();
        text_ = text;
        if (!text_.empty()) scope_.emplace(std::string_view(text_));
    }

  private:
    std::string text_;
    std::optional<LabelScope> scope_;
};

class Child {
  public:
    Child(const std::vector<std::string> &arguments, const ChildOptions &options)
        : options_(options), reader_(std::string()) {
        if (arguments.empty() || arguments[0].empty())
            throw std::invalid_argument("ostd::progress::runChild: no program to run");
        spawn(arguments);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // A child still running here is killed with its group: only a failure
    // in the middle (an exception, a cancelled thread) leaves it so.
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            for (int status = 0; ::waitpid(pid_, &status, kWaitFlags) < 0 && errno == EINTR;) {
            }
        }
        closeQuietly(pidfd_);
        closeQuietly(socket_);
        closeQuietly(output_);
        closeQuietly(errors_);
    }

    // Waits up to `timeout` for something to read or for the exit, reads
    // what came, and returns the latest fraction the child reported.
    std::optional<double> pump(std::chrono::milliseconds timeout) {
        pollfd fds[4];
        int *owners[4];
        nfds_t count = 0;
        for (int *fd : {&socket_, &output_, &errors_, &pidfd_}) {
            if (*fd < 0) continue;
            fds[count] = pollfd{*fd, POLLIN, 0};
            owners[count++] = fd;
        }
        const int ready = ::poll(count > 0 ? fds : nullptr, count, static_cast<int>(timeout.count()));
        std::optional<double> latest;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (owners[i] == &pidfd_) continue;
            if (const std::optional<double> value = readFrom(*owners[i])) latest = value;
        }
        if (pid_ > 0 && !lookForExit() && pidfd_ >= 0) {
            for (nfds_t i = 0; i < count; ++i)
                if (owners[i] == &pidfd_ && fds[i].revents != 0)
                    closeQuietly(pidfd_); // a kernel whose pidfd cannot be waited on: ticks only
        }
        return latest;
    }

    bool exited() const noexcept { return pid_ <= 0; }
    // Every stream has reached its end (or was given up after the exit).
    bool drained() const noexcept { return socket_ < 0 && output_ < 0 && errors_ < 0; }
    // After the exit, a grandchild may still hold the streams open: they are
    // read for a moment more, then given up.
    void giveUpStreams() noexcept {
        closeQuietly(socket_);
        closeQuietly(output_);
        closeQuietly(errors_);
    }

    const std::string &label() const noexcept { return reader_.label(); }
    std::uint64_t labelGeneration() const noexcept { return reader_.labelGeneration(); }

    // The stop, in steps: the message (to a child that said hello), then
    // SIGTERM, then SIGKILL, `grace` apart. Call as time passes.
    void stop(Status status) {
        if (pid_ <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (stopStep_ == 0) {
            stopStep_ = 1;
            stepAt_ = now;
            messaged_ = socket_ >= 0 && reader_.verified();
            if (messaged_) {
                const std::string message = formatStopLine(status);
                ::send(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                return;
            }
        }
        if (stopStep_ == 1 && (!messaged_ || now - stepAt_ >= options_.grace)) {
            stopStep_ = 2;
            stepAt_ = now;
            signalGroup(SIGTERM);
            return;
        }
        if (stopStep_ == 2 && now - stepAt_ >= options_.grace) {
            stopStep_ = 3;
            signalGroup(SIGKILL);
        }
    }

    // The stop was sent before the child was seen to exit: whatever it
    // exited with, it did not complete on its own.
    bool endedByTheStop() const noexcept { return endedByTheStop_; }

    ChildResult &result() noexcept { return result_; }

  private:
#if defined(__linux__)
    static constexpr int kWaitFlags = __WALL; // the child sends no exit signal
#else
    static constexpr int kWaitFlags = 0;
#endif

    void spawn(const std::vector<std::string> &arguments) {
        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        if (::pipe2(outPipe, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "ostd::progress::runChild: pipe");
        OwnedDescriptor outRead(outPipe[0]), outWrite(outPipe[1]);
        if (::pipe2(errPipe, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "ostd::progress::runChild: pipe");
        OwnedDescriptor errRead(errPipe[0]), errWrite(errPipe[1]);
        OwnedDescriptor nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (nullInput.fd < 0)
            throw std::system_error(errno, std::generic_category(), "ostd::progress::runChild: /dev/null");

        const bool linked = options_.progress == ChildOptions::Progress::fromLibrary;
        std::optional<ChildChannel> channel;
        if (linked) channel.emplace();

        SpawnRequest request;
        request.arguments = arguments;
        request.workingDirectory = options_.workingDirectory;
        const OwnedDescriptor input(highCopy(nullInput.fd));
        const OwnedDescriptor output(highCopy(outWrite.fd));
        const OwnedDescriptor errors(highCopy(errWrite.fd));
        const OwnedDescriptor channelEnd(linked ? highCopy(channel->childEnd()) : -1);
        request.descriptors = SpawnDescriptors{input.fd, output.fd, errors.fd, channelEnd.fd};
        const std::size_t nameLength = std::strlen(kParentDescriptorVariable);
        for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            if (text.size() > nameLength && text.compare(0, nameLength, kParentDescriptorVariable) == 0 &&
                text[nameLength] == '=')
                continue; // a grandchild of ours reports to its own parent only
            request.environment.emplace_back(text);
        }
        if (linked) request.environment.push_back(channel->environmentEntry(3));

        const Spawned spawned = spawnChild(request);
        if (spawned.failure != Spawned::Failure::none) {
            std::string reason = "cannot run " + arguments[0];
            if (spawned.failure == Spawned::Failure::workingDirectory)
                reason += " in the working folder " + options_.workingDirectory;
            reason += std::string(": ") + std::strerror(spawned.error);
            ChildResult result;
            result.errors = reason;
            const std::string what = "ostd::progress::runChild: " + reason;
            throw ChildFailed(what, std::move(result));
        }
        pid_ = spawned.pid;
        pidfd_ = spawned.pidfd;
        output_ = outRead.release();
        errors_ = errRead.release();
        if (linked) {
            reader_ = ChildLineReader(channel->token());
            socket_ = ::fcntl(channel->parentEnd(), F_DUPFD_CLOEXEC, 0);
        }
    }

    // True once the child has ended and been reaped. A child that ends
    // after the stop takes its group with it: what it started and left
    // running is killed while the child's pid still names the group.
    bool lookForExit() noexcept {
        for (;;) {
#if defined(__linux__)
            siginfo_t info{};
            const int looked = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
            if (looked < 0 && errno == EINTR) continue;
            if (looked == 0 && info.si_pid == 0) return false;
            if (looked == 0) {
                if (info.si_code == CLD_EXITED)
                    result_.exitCode = info.si_status;
                else
                    result_.signal = info.si_status;
            }
#else
            int status = 0;
            const pid_t looked = ::waitpid(pid_, &status, WNOHANG);
            if (looked < 0 && errno == EINTR) continue;
            if (looked == 0) return false;
            if (looked == pid_) {
                if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
            }
#endif
            if (looked < 0) result_.statusKnown = false; // another waiter in this process took it
            if (stopStep_ >= 1) {
                endedByTheStop_ = true;
                ::kill(-pid_, SIGKILL);
            }
#if defined(__linux__)
            if (looked == 0) {
                for (int status = 0; ::waitpid(pid_, &status, __WALL) < 0 && errno == EINTR;) {
                }
            }
#endif
            pid_ = -1;
            closeQuietly(pidfd_);
            return true;
        }
    }

    void signalGroup(int number) noexcept {
        ::kill(-pid_, number); // the group: what the child started too
        ::kill(pid_, number);  // the child itself, should it have left its group
    }

    std::optional<double> readFrom(int &fd) {
        char buffer[16384];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return std::nullopt;
        if (got <= 0) {
            closeQuietly(fd);
            return std::nullopt;
        }
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        if (&fd == &socket_) return reader_.feed(piece);
        std::string &kept = &fd == &output_ ? result_.output : result_.errors;
        if (kept.size() < options_.outputLimit) kept.append(piece.substr(0, options_.outputLimit - kept.size()));
        const bool parsed = (&fd == &output_ && options_.progress == ChildOptions::Progress::fromOutput) ||
                            (&fd == &errors_ && options_.progress == ChildOptions::Progress::fromErrors);
        if (parsed && options_.parser) return options_.parser(piece);
        return std::nullopt;
    }

    const ChildOptions &options_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int socket_ = -1;
    int output_ = -1;
    int errors_ = -1;
    ChildLineReader reader_;
    int stopStep_ = 0; // 1: asked (by message, when it said hello), 2: SIGTERM sent, 3: SIGKILL sent
    bool messaged_ = false;
    bool endedByTheStop_ = false;
    std::chrono::steady_clock::time_point stepAt_{};
    ChildResult result_;
};

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_CHILD_PROCESS_HPP */
