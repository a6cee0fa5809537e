// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_process.hpp: one child of runChild(), from its
 * start to its last wait. Internal: include <ostd/progress/process.hpp>.
 */
#ifndef OSTD_PROGRESS_PROCESS_HPP
// Included on its own: the public header, which includes this one after
// the declarations it needs.
#include "ostd/progress/process.hpp"
#elif !defined(OSTD_PROGRESS_DETAIL_CHILD_PROCESS_HPP)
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
#include "ostd/progress/detail/child_handle_linux.hpp"
#include "ostd/progress/detail/child_spawn.hpp"
#include "ostd/progress/detail/child_spawn_posix.hpp"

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
    // A child still running here is killed with its group and waited for
    // by the handle: only a failure in the middle (an exception, a
    // cancelled thread) leaves it so.
    ~Child() {
        closeQuietly(socket_);
        closeQuietly(output_);
        closeQuietly(errors_);
    }

    // Waits up to `timeout` for something to read or for the exit, reads
    // what came, and returns the latest fraction the child reported.
    std::optional<double> pump(std::chrono::milliseconds timeout) {
        int ended = ended_ ? -1 : handle_.endDescriptor();
        pollfd fds[4];
        int *owners[4];
        nfds_t count = 0;
        for (int *fd : {&socket_, &output_, &errors_, &ended}) {
            if (*fd < 0) continue;
            fds[count] = pollfd{*fd, POLLIN, 0};
            owners[count++] = fd;
        }
        const int ready = ::poll(count > 0 ? fds : nullptr, count, static_cast<int>(timeout.count()));
        std::optional<double> latest;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0 || owners[i] == &ended) continue;
            if (const std::optional<double> value = readFrom(*owners[i])) latest = value;
        }
        if (!ended_) lookForEnd();
        return latest;
    }

    bool exited() const noexcept { return ended_; }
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
        if (ended_) return;
        const auto now = std::chrono::steady_clock::now();
        if (stopStep_ == 0) {
            stopStep_ = 1;
            stepAt_ = now;
            handle_.send(ChildSignal::stopSent);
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
            handle_.send(ChildSignal::terminate);
            return;
        }
        if (stopStep_ == 2 && now - stepAt_ >= options_.grace) {
            stopStep_ = 3;
            handle_.send(ChildSignal::kill);
        }
    }

    // The stop was sent before the child was seen to exit: whatever it
    // exited with, it did not complete on its own.
    bool endedByTheStop() const noexcept { return endedByTheStop_; }

    ChildResult &result() noexcept { return result_; }

  private:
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
        if (linked) {
            // The child's parent is the handle's to say (on Linux, a keeper
            // made after this line): ten digits it writes in.
            const std::string placeholder(kParentPidDigits, '0');
            request.environment.push_back(channelVariable(3, ::getpid(), placeholder, channel->token()));
            request.parentPidEntry = request.environment.size() - 1;
            request.parentPidOffset = request.environment.back().size() - channel->token().size() - 1 - placeholder.size();
        }

        SpawnOutcome outcome;
        if (!handle_.start(request, outcome)) {
            std::string reason = "cannot run " + arguments[0];
            if (outcome.failure == SpawnOutcome::Failure::workingDirectory)
                reason += " in the working folder " + options_.workingDirectory;
            reason += std::string(": ") + std::strerror(outcome.error);
            ChildResult result;
            result.errors = reason;
            const std::string what = "ostd::progress::runChild: " + reason;
            throw ChildFailed(what, std::move(result));
        }
        output_ = outRead.release();
        errors_ = errRead.release();
        if (linked) {
            reader_ = ChildLineReader(channel->token());
            socket_ = ::fcntl(channel->parentEnd(), F_DUPFD_CLOEXEC, 0);
        }
    }

    void lookForEnd() {
        const std::optional<ChildEnd> end = handle_.takeEnd();
        if (!end) return;
        ended_ = true;
        result_.statusKnown = end->statusKnown;
        result_.exitCode = end->exitCode;
        result_.signal = end->signal;
        endedByTheStop_ = stopStep_ >= 1;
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
    ChildHandle handle_;
    bool ended_ = false;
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
