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
 *    main(): the parent makes a channel for it alone, as
 *    <ostd/progress/child_protocol.hpp> describes (that header is for a
 *    program that starts its children its own way). A child whose parent
 *    did not ask reports nothing anywhere; nothing changes for it.
 *  - a program that prints its own progress, through a parser the caller
 *    picks for its standard output or standard error: dottedPercent() for
 *    "0...10...20...30", percentLines() for lines holding "42%".
 *
 * The program is started without a shell: the arguments reach it exactly as
 * given, so no argument can change what is run. Its standard input is
 * /dev/null; its output and errors are captured and come back in the
 * ChildResult (up to ChildOptions::outputLimit each). It runs in a process
 * group of its own, so that the stop reaches whatever it started, and a
 * Ctrl-C at the terminal reaches it only through the stop.
 *
 * The stop: once the client asks (a stop request, or a negative status from
 * a notification), a child of this library is sent "stop STATUS" on its
 * channel; SIGTERM goes to its group after `grace` (at once to any other
 * child), SIGKILL after `grace` more. A child that ends after the stop was
 * sent takes its group with it: what it started and left running gets
 * SIGKILL. runChild then throws Error with the status, whatever the child
 * exited with. A child that completes before the stop is sent has
 * completed: its result is returned. A child that exits with a status other
 * than 0, or is killed by a signal it was not sent, fails: runChild throws
 * ChildFailed, which carries the ChildResult.
 *
 * The child never outlives this process (Linux): a keeper, a process that
 * shares this one's memory on a stack of its own and only makes system
 * calls (nothing of this process is copied), starts it and waits for it. The keeper gets SIGKILL when the thread that
 * started it ends, the child gets SIGKILL when the keeper ends. runChild
 * holds that thread until the child has ended, so that moment is only ever
 * this process's end (by any signal, SIGKILL too) or the thread's
 * cancellation, when runChild would end the child anyway. What the child
 * started itself is its own to end, but for the stop (above); a child of
 * this library also ends on the end of its channel.
 *
 * Waiting does not depend on the host: the keeper sends no SIGCHLD and
 * writes the child's status down a pipe, so a host that ignores SIGCHLD,
 * reaps every child in a handler (waitpid(-1)) or even waits for every
 * kind of child (__WALL) neither loses the status nor takes it. Only when
 * the keeper itself is killed from outside is the status lost: the result
 * says so (ChildResult::statusKnown), never a made-up one, and that fails.
 *
 * Whatever happens (an exception, a thread cancelled inside the wait), the
 * child is waited for before runChild leaves, killed if it has to be: no
 * zombie is left, and no descriptor of the parent's is left open in it or
 * here.
 *
 * POSIX only; the keeper and what it gives are Linux's, with glibc, on
 * x86-64 and AArch64: elsewhere posix_spawn starts the child without them.
 * C++17.
 */
#ifndef OSTD_PROGRESS_PROCESS_HPP
#define OSTD_PROGRESS_PROCESS_HPP

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostd/progress/child_protocol.hpp"
#include "ostd/progress/core.hpp"

namespace ostd::progress {

/* ---- Parsers of a program's own progress text ------------------------------
 * A parser is fed the program's output as it arrives, in pieces cut
 * anywhere, and returns the latest fraction it has seen (0 to 1), or
 * nothing when the piece held none. */
using OutputParser = std::function<std::optional<double>(std::string_view)>;

/* "0...10...20...30...40...50...60...70...80...90...100 - done.": the
 * numbers 0 to 100 of the dotted chain, never going back; other numbers
 * ("Input file size is 4000, 50") are passed by. */
inline OutputParser dottedPercent();

/* Lines (ended by a newline or a carriage return) that hold a percentage,
 * "42%" or "42.5 %": the last one in each line, however long the line. */
inline OutputParser percentLines();

/* ---- The parent's side ----------------------------------------------------- */

/* How runChild runs a child and where it takes its progress from. */
struct ChildOptions {
    /* Where the child's progress comes from. */
    enum class Progress {
        fromLibrary,    // a child built with this library, over its channel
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
    int exitCode = -1;       // the status it exited with, or -1 when a signal ended it or it is not known
    int signal = 0;          // the signal that ended it, or 0
    bool statusKnown = true; // false: lost (what watched the child was killed from outside)
    std::string output;      // its standard output
    std::string errors;      // its standard error
    /* The child exited with status 0. */
    bool succeeded() const noexcept { return statusKnown && exitCode == 0; }
};

/* A child that could not be started, exited with a status other than 0, was
 * ended by a signal it was not sent, or whose status was lost. */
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

/* Runs `arguments` (the program, then its arguments) as a tracked operation
 * of the calling thread and returns when the child has ended; see the top
 * of this header. Throws ChildFailed or, after a stop, Error. */
inline ChildResult runChild(const std::vector<std::string> &arguments, const ChildOptions &options = {});

} // namespace ostd::progress

#include "ostd/progress/detail/child_process.hpp"
#include "ostd/progress/detail/output_parsers.hpp"

namespace ostd::progress {

inline ChildResult runChild(const std::vector<std::string> &arguments, const ChildOptions &options) {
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
        if (child.endedByTheStop()) throw Error(stopped);
        if (result.succeeded()) {
            // The child completed before the stop was sent: a cancel that
            // comes now is too late to undo it, and the result is what the
            // caller needs.
            try {
                block.reportWork(1.0 - reported);
            } catch (const Error &) {
            }
            return result;
        }
        if (stopped != 0) throw Error(stopped);
        std::string what = "ostd::progress::runChild: " + arguments[0];
        if (!result.statusKnown)
            what += " ended, but its exit status was lost";
        else if (result.signal != 0)
            what += " was ended by signal " + std::to_string(result.signal);
        else
            what += " exited with status " + std::to_string(result.exitCode);
        throw ChildFailed(what, std::move(result));
    });
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_PROCESS_HPP */
