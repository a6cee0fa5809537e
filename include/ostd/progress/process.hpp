// SPDX-License-Identifier: MIT
/*
 * ostd/progress/process.hpp: the progress of another program, as the
 * progress of a tracked operation of this one.
 *
 * runChild() runs a program and waits for it, as a tracked operation of the
 * calling thread: the child's progress is the operation's. Run in a part of
 * a roll-up, a child is one more part; run under a client on one thread, it
 * is one more operation.
 *
 *     progress::ChildOptions options;
 *     options.label = "converting";
 *     progress::ChildResult done = progress::runChild({"convert-tool", "--in", path}, options);
 *
 * Where its progress comes from:
 *  - a child built with this library, which makes a ParentReporter in its
 *    main(): the parent hands it a socket, named by the environment variable
 *    OSTD_PROGRESS_FD, and the child's notifications travel over it as lines
 *    "ostd-progress 1 VALUE LABEL". A child whose parent did not ask sees no
 *    variable and reports nothing anywhere; nothing changes for it.
 *  - a program that prints its own progress, through a parser the caller
 *    picks for its standard output or standard error: dottedPercent() for
 *    "0...10...20...30", percentLines() for lines holding "42%".
 *
 * The program is started with posix_spawn, never through a shell: the
 * arguments reach it exactly as given, so no argument can change what is
 * run. Its standard input is /dev/null; its output and errors are captured
 * and come back in the ChildResult (up to ChildOptions::outputLimit each).
 * It runs in a process group of its own, so that the stop reaches whatever
 * it started, and a Ctrl-C at the terminal reaches it only through the stop.
 *
 * The stop: once the client asks (a stop request, or a negative status from
 * a notification), the child is sent "stop STATUS" on its socket when it
 * has one, SIGTERM after `grace`, SIGKILL after `grace` more. runChild then
 * waits for it and throws Error with the status. A child that exits with a
 * status other than 0, or is killed by a signal it was not sent, fails:
 * runChild throws ChildFailed, which carries the ChildResult. A child that
 * completes before it hears the stop has completed: its result is returned.
 *
 * Whatever happens (an exception, a thread cancelled inside the wait), the
 * child is waited for before runChild leaves, killed if it has to be: no
 * zombie is left, and no descriptor of the parent's is left open in it or
 * here.
 *
 * POSIX only (Linux, and other systems with posix_spawn). C++17.
 */
#ifndef OSTD_PROGRESS_PROCESS_HPP
#define OSTD_PROGRESS_PROCESS_HPP

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostd/progress/core.hpp"
#include "ostd/progress/detail/inert_text.hpp"

/* The process's environment, which POSIX leaves to the program to declare. */
extern char **environ;

namespace ostd::progress {

/* The environment variable that names the child's end of the socket. */
inline constexpr const char *kParentDescriptorVariable = "OSTD_PROGRESS_FD";

/* ---- Parsers of a program's own progress text ------------------------------
 * A parser is fed the program's output as it arrives, in pieces cut
 * anywhere, and returns the latest fraction it has seen (0 to 1), or
 * nothing when the piece held none. */
using OutputParser = std::function<std::optional<double>(std::string_view)>;

/* "0...10...20...30...40...50...60...70...80...90...100 - done.": the
 * numbers 0 to 100 that stand between dots. */
inline OutputParser dottedPercent() {
    return [number = -1, latest = -1](std::string_view piece) mutable -> std::optional<double> {
        std::optional<double> seen;
        for (const char c : piece) {
            if (c >= '0' && c <= '9') {
                number = number < 0 ? c - '0' : (number > 1000 ? number : number * 10 + (c - '0'));
                continue;
            }
            if (number >= 0 && (c == '.' || c == ' ' || c == '\n' || c == '\r') && number <= 100 && number >= latest) {
                latest = number;
                seen = number / 100.0;
            }
            number = -1;
        }
        return seen;
    };
}

/* Lines (ended by a newline or a carriage return) that hold a percentage, "42%" or "42.5 %": the
 * last one in each line. */
inline OutputParser percentLines() {
    return [line = std::string()](std::string_view piece) mutable -> std::optional<double> {
        std::optional<double> seen;
        for (const char c : piece) {
            if (c != '\n' && c != '\r') {
                if (line.size() < 4096) line += c;
                continue;
            }
            std::optional<double> inLine;
            for (std::size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) {
                std::size_t end = at;
                while (end > 0 && line[end - 1] == ' ')
                    --end;
                std::size_t begin = end;
                while (begin > 0 && ((line[begin - 1] >= '0' && line[begin - 1] <= '9') || line[begin - 1] == '.'))
                    --begin;
                if (begin == end) continue;
                char *parsedEnd = nullptr;
                const std::string digits = line.substr(begin, end - begin);
                const double value = std::strtod(digits.c_str(), &parsedEnd);
                if (parsedEnd != digits.c_str() && value >= 0.0 && value <= 100.0) inLine = value / 100.0;
            }
            if (inLine) seen = inLine;
            line.clear();
        }
        return seen;
    };
}

/* ---- The parent's side ----------------------------------------------------- */

/* How runChild runs a child and where it takes its progress from. */
struct ChildOptions {
    /* Where the child's progress comes from. */
    enum class Progress {
        fromLibrary,    // a child built with this library, over the socket
        fromOutput,     // `parser` over the child's standard output
        fromErrors,     // `parser` over the child's standard error
        none,           // the child reports nothing: 0 until it ends
    };
    /* Where the progress comes from: a child of this library by default. */
    Progress progress = Progress::fromLibrary;
    /* The parser of the child's output, for fromOutput and fromErrors. */
    OutputParser parser;
    /* After the stop message, before SIGTERM; after SIGTERM, before SIGKILL. */
    std::chrono::milliseconds grace{2000};
    /* Where the child starts; empty: this process's working folder. */
    std::string workingDirectory;
    /* On the parent's label path while the child runs, beside the child's own. */
    std::string label;
    /* What is kept of each of the child's streams; the rest is read and dropped. */
    std::size_t outputLimit = std::size_t{16} << 20;
};

/* What a child came to. */
struct ChildResult {
    int exitCode = -1;  // the status it exited with, or -1 when a signal ended it
    int signal = 0;     // the signal that ended it, or 0
    std::string output; // its standard output
    std::string errors; // its standard error
    /* The child exited with status 0. */
    bool succeeded() const noexcept { return exitCode == 0; }
};

/* A child that could not be started, exited with a status other than 0, or
 * was ended by a signal it was not sent. */
class ChildFailed : public std::runtime_error {
  public:
    /* `what` says which child and how it ended; `result` is what it came to. */
    ChildFailed(const std::string &what, ChildResult result)
        : std::runtime_error(what), result_(std::move(result)) {}
    /* The child's exit code or signal, output and errors. */
    const ChildResult &result() const noexcept { return result_; }

  private:
    ChildResult result_;
};

namespace detail {

inline void closeQuietly(int &fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a descriptor above the standard ones, close-on-exec, so that the
// child's file actions never overwrite one with another.
inline int highDescriptor(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw std::system_error(error, std::generic_category(), "ostd::progress::runChild: fcntl");
    return moved;
}

// Text from the child is the child's: it reaches this process's labels
// inert (ostd/progress/detail/inert_text.hpp: a control, a direction control
// or a byte of broken UTF-8 becomes '?'), at most this long, cut between
// characters. The reporter sends it so too.
inline constexpr std::size_t kChildLabelBytes = 256;

// One child, from spawn to the last wait. The destructor kills and reaps a
// child still running: only a failure in the middle leaves it that way.
class Child {
  public:
    Child(const std::vector<std::string> &arguments, const ChildOptions &options) : options_(options) {
        if (arguments.empty() || arguments[0].empty())
            throw std::invalid_argument("ostd::progress::runChild: no program to run");
        spawn(arguments);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            reap(0);
        }
        closeQuietly(socket_);
        closeQuietly(output_);
        closeQuietly(errors_);
    }

    // Waits up to `timeout` for something to read, reads it, and returns the
    // latest fraction the child reported, if it reported one.
    std::optional<double> pump(std::chrono::milliseconds timeout) {
        pollfd fds[3];
        int *owners[3];
        nfds_t count = 0;
        for (int *fd : {&socket_, &output_, &errors_}) {
            if (*fd < 0) continue;
            fds[count] = pollfd{*fd, POLLIN, 0};
            owners[count++] = fd;
        }
        if (count == 0) { // the streams are over: only the exit is awaited
            if (pid_ > 0 && !reap(WNOHANG)) sleepFor(timeout);
            return std::nullopt;
        }
        const int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
        std::optional<double> latest;
        if (ready > 0) {
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (const std::optional<double> value = readFrom(*owners[i])) latest = value;
            }
        }
        if (pid_ > 0) reap(WNOHANG);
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

    const std::string &label() const noexcept { return label_; }
    std::uint64_t labelGeneration() const noexcept { return labelGeneration_; }

    // The stop, in steps: the message (for a child of this library), then
    // SIGTERM, then SIGKILL, `grace` apart. Call as time passes.
    void stop(Status status) {
        if (pid_ <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (stopStep_ == 0) {
            stopStep_ = 1;
            stepAt_ = now;
            messaged_ = socket_ >= 0;
            if (messaged_) {
                const std::string message = "stop " + std::to_string(status) + "\n";
                ::send(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                return;
            }
        }
        if (stopStep_ == 1 && (!messaged_ || now - stepAt_ >= options_.grace)) {
            stopStep_ = 2;
            stepAt_ = now;
            signalSent(SIGTERM);
            return;
        }
        if (stopStep_ == 2 && now - stepAt_ >= options_.grace) {
            stopStep_ = 3;
            signalSent(SIGKILL);
        }
    }

    ChildResult &result() noexcept { return result_; }

  private:
    void spawn(const std::vector<std::string> &arguments) {
        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        int sockets[2] = {-1, -1};
        struct Cleanup {
            int *fds[6];
            ~Cleanup() {
                for (int *fd : fds)
                    if (*fd >= 0) ::close(*fd);
            }
        } cleanup{{&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &sockets[0], &sockets[1]}};
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "ostd::progress::runChild: pipe");
        const bool linked = options_.progress == ChildOptions::Progress::fromLibrary;
        if (linked && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            throw std::system_error(errno, std::generic_category(), "ostd::progress::runChild: socketpair");
        for (int *fd : {&outPipe[1], &errPipe[1], &sockets[1]})
            if (*fd >= 0) *fd = highDescriptor(*fd);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        struct SpawnCleanup {
            posix_spawn_file_actions_t &actions;
            posix_spawnattr_t &attributes;
            ~SpawnCleanup() {
                posix_spawn_file_actions_destroy(&actions);
                posix_spawnattr_destroy(&attributes);
            }
        } spawnCleanup{actions, attributes};
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        if (linked) posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors the host left without close-on-exec stay out of the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, linked ? 4 : 3);
#endif
        if (!options_.workingDirectory.empty()) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
            posix_spawn_file_actions_addchdir_np(&actions, options_.workingDirectory.c_str());
#else
            throw std::invalid_argument("ostd::progress::runChild: a working folder needs glibc 2.29 or later");
#endif
        }
        // Default dispositions and an empty mask: what the host ignores or
        // blocks (SIGPIPE, say) is not the child's business. A group of its
        // own: the stop reaches what it starts.
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            if (text.substr(0, std::strlen(kParentDescriptorVariable) + 1) ==
                std::string(kParentDescriptorVariable) + "=")
                continue; // a grandchild of ours reports to its own parent only
            environment.emplace_back(text);
        }
        if (linked) environment.push_back(std::string(kParentDescriptorVariable) + "=3");
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        const bool searched = arguments[0].find('/') == std::string::npos;
        pid_t pid = -1;
        const int error = searched ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
                                   : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        if (error != 0) {
            ChildResult result;
            result.errors = std::string("cannot run ") + arguments[0] + ": " + std::strerror(error);
            throw ChildFailed("ostd::progress::runChild: " + result.errors, std::move(result));
        }
        pid_ = pid;
        output_ = std::exchange(outPipe[0], -1);
        errors_ = std::exchange(errPipe[0], -1);
        socket_ = std::exchange(sockets[0], -1);
    }

    // True once the child has been reaped.
    bool reap(int flags) noexcept {
        for (;;) {
            int status = 0;
            const pid_t waited = ::waitpid(pid_, &status, flags);
            if (waited < 0 && errno == EINTR) continue;
            if (waited == 0) return false;
            if (waited == pid_) {
                if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
                if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
            }
            pid_ = -1; // reaped, or not ours to wait for any more (ECHILD)
            return true;
        }
    }

    void signalSent(int number) noexcept {
        ::kill(-pid_, number); // the group: what the child started too
        ::kill(pid_, number);  // the child itself, should it have left its group
    }

    static void sleepFor(std::chrono::milliseconds time) noexcept {
        ::poll(nullptr, 0, static_cast<int>(time.count()));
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
        if (&fd == &socket_) return readLines(piece);
        std::string &kept = &fd == &output_ ? result_.output : result_.errors;
        if (kept.size() < options_.outputLimit) kept.append(piece.substr(0, options_.outputLimit - kept.size()));
        const bool parsed = (&fd == &output_ && options_.progress == ChildOptions::Progress::fromOutput) ||
                            (&fd == &errors_ && options_.progress == ChildOptions::Progress::fromErrors);
        if (parsed && options_.parser) return options_.parser(piece);
        return std::nullopt;
    }

    // "ostd-progress 1 VALUE[ LABEL]" lines; other versions and other lines
    // are passed by, so that a newer child still runs under an older parent.
    std::optional<double> readLines(std::string_view piece) {
        std::optional<double> latest;
        for (const char c : piece) {
            if (c != '\n') {
                if (pending_.size() < 4096) pending_ += c;
                continue;
            }
            static constexpr std::string_view kPrefix = "ostd-progress 1 ";
            if (pending_.compare(0, kPrefix.size(), kPrefix) == 0) {
                const std::string rest = pending_.substr(kPrefix.size());
                char *end = nullptr;
                const double value = std::strtod(rest.c_str(), &end);
                if (end != rest.c_str() && value >= 0.0 && value <= 1.0) {
                    latest = value;
                    // The label runs to the line's end, NUL bytes included (refused there).
                    const std::size_t from = static_cast<std::size_t>(end - rest.c_str()) + 1;
                    std::string label =
                        *end == ' ' ? inertCopy(std::string_view(rest).substr(from), kChildLabelBytes) : std::string();
                    if (label != label_) {
                        label_ = std::move(label);
                        ++labelGeneration_;
                    }
                }
            }
            pending_.clear();
        }
        return latest;
    }

    const ChildOptions &options_;
    pid_t pid_ = -1;
    int socket_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string pending_;
    std::string label_;
    std::uint64_t labelGeneration_ = 0;
    int stopStep_ = 0; // 1: asked (by message, when it has the socket), 2: SIGTERM sent, 3: SIGKILL sent
    bool messaged_ = false;
    std::chrono::steady_clock::time_point stepAt_{};
    ChildResult result_;
};

// The child's latest label on this thread's label path: a scope over a
// buffer of this object's, made anew when the text changes.
class ChildLabel {
  public:
    void show(const std::string &text) {
        scope_.reset();
        text_ = text; // inert and cut between characters already
        if (!text_.empty()) scope_.emplace(std::string_view(text_));
    }

  private:
    std::string text_;
    std::optional<LabelScope> scope_;
};

} // namespace detail

/* Runs `arguments` (the program, then its arguments) as a tracked operation
 * of the calling thread and returns when the child has ended; see the top
 * of this header. Throws ChildFailed or, after a stop, Error. */
inline ChildResult runChild(const std::vector<std::string> &arguments, const ChildOptions &options = {}) {
    constexpr auto kTick = std::chrono::milliseconds(20);
    constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);
    const LabelScope outerLabel{std::string_view(options.label)};
    return twoPass([&](TrackerScope &block) -> ChildResult {
        if (block.estimateOnly()) {
            block.reportEstimate(1.0); // the child's whole run, as one unit
            return {};
        }
        detail::Child child(arguments, options);
        detail::ChildLabel childLabel;
        std::uint64_t labelShown = 0;
        double reported = 0.0;
        Status stopped = 0;
        std::optional<std::chrono::steady_clock::time_point> exitedAt;
        while (!(child.exited() && child.drained())) {
            std::optional<double> value = child.pump(kTick);
            if (child.labelGeneration() != labelShown) {
                labelShown = child.labelGeneration();
                childLabel.show(child.label());
            }
            if (stopped == 0) stopped = stopStatus();
            if (stopped == 0 && value && *value > reported) {
                // Below the end until the child has exited: only its exit
                // status says that it completed.
                const double capped = std::min(*value, 0.9999);
                try {
                    if (capped > reported) block.reportWork(capped - reported);
                    reported = std::max(reported, capped);
                } catch (const Error &error) {
                    stopped = error.status();
                }
            }
            if (stopped != 0) child.stop(stopped);
            if (child.exited()) {
                const auto now = std::chrono::steady_clock::now();
                if (!exitedAt) exitedAt = now;
                if (now - *exitedAt >= kDrainAfterExit) child.giveUpStreams();
            }
        }
        ChildResult result = std::move(child.result());
        if (result.succeeded()) {
            // The child completed: a cancel that comes now is too late to
            // undo it, and the result is what the caller needs.
            try {
                block.reportWork(1.0 - reported);
            } catch (const Error &) {
            }
            return result;
        }
        if (stopped != 0) throw Error(stopped);
        std::string what = "ostd::progress::runChild: " + arguments[0];
        what += result.signal != 0 ? " was ended by signal " + std::to_string(result.signal)
                                   : " exited with status " + std::to_string(result.exitCode);
        throw ChildFailed(what, std::move(result));
    });
}

/* ---- The child's side -------------------------------------------------------
 * In a program that a parent runs with runChild: made at the start of
 * main(), on the thread that runs the work, it installs a client there that
 * sends every notification to the parent, with the thread's label path, and
 * takes the parent's stop as a stop request. Without the parent's variable
 * (run by hand, or by a parent that did not ask) it installs nothing. It
 * takes the variable out of the environment, so that programs it runs in
 * turn do not report to its parent. */
class ParentReporter {
  public:
    ParentReporter() : fd_(takeParentDescriptor()), callback_(Send{this}) {
        if (fd_ >= 0) listening_.emplace(callback_);
    }
    ParentReporter(const ParentReporter &) = delete;
    ParentReporter &operator=(const ParentReporter &) = delete;
    ~ParentReporter() {
        listening_.reset();
        if (fd_ >= 0) ::close(fd_);
    }

    /* True when a parent asked for this program's progress. */
    bool connected() const noexcept { return fd_ >= 0; }
    /* The stop request the parent's stop makes. */
    StopSource &stopSource() noexcept { return callback_.stopSource(); }

  private:
    struct Send {
        ParentReporter *self;
        void operator()(const Notification &notification) { self->send(notification.value()); }
    };

    static int takeParentDescriptor() noexcept {
        const char *text = std::getenv(kParentDescriptorVariable);
        if (text == nullptr) return -1;
        char *end = nullptr;
        const long fd = std::strtol(text, &end, 10);
        ::unsetenv(kParentDescriptorVariable);
        struct stat status {};
        if (end == text || *end != '\0' || fd < 0 || fd > 1 << 20 || ::fstat(static_cast<int>(fd), &status) != 0 ||
            !S_ISSOCK(status.st_mode))
            return -1;
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }

    void send(float value) noexcept {
        char line[512];
        std::string label;
        try {
            label = labelPath().joined(" / ");
        } catch (...) {
        }
        char inert[detail::kChildLabelBytes + 1];
        std::size_t used = 0;
        detail::appendInert(inert, detail::kChildLabelBytes, used, label);
        inert[used] = '\0';
        const int length = std::snprintf(line, sizeof line, "ostd-progress 1 %.6f%s%s\n", static_cast<double>(value),
                                         used == 0 ? "" : " ", inert);
        if (length > 0) ::send(fd_, line, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        takeStop();
    }

    // "stop STATUS" from the parent, read without waiting.
    void takeStop() noexcept {
        char buffer[256];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        if (got <= 0) return;
        buffer[got] = '\0';
        const char *stop = std::strstr(buffer, "stop ");
        if (stop == nullptr) return;
        callback_.requestStop(static_cast<Status>(std::strtol(stop + 5, nullptr, 10)));
    }

    int fd_;
    Callback<Send> callback_;
    std::optional<CallbackScope> listening_;
};

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_PROCESS_HPP */
