// SPDX-License-Identifier: MIT
/*
 * ostd/progress/child_protocol.hpp: how a child program built with this
 * library tells its parent its progress, for a parent that starts children
 * its own way (QProcess, Boost.Process, libuv) as much as for runChild().
 *
 * The parent makes a ChildChannel for each child, passes the child end to it
 * (inherited, at any descriptor number) and puts environmentEntry() in its
 * environment. The child makes a ParentReporter at the start of main(). The
 * parent feeds what it reads from parentEnd() to a ChildLineReader.
 *
 * The lines, each ended by a newline, numbers written the same in every locale:
 *   child to parent   "ostd-progress 1 hello TOKEN"      first, once
 *                     "ostd-progress 1 VALUE[ LABEL]"    VALUE from 0 to 1
 *   parent to child   "stop STATUS"                      STATUS negative
 * A reader passes by lines of other versions and lines it does not know, so a
 * newer child still runs under an older parent.
 *
 * The channel is private to the child its parent made it for. The variable
 * reads "FD:MAKER:PARENT:TOKEN" (pids in decimal, TOKEN 32 hexadecimal
 * digits): the child takes it out of its environment at once (so the
 * programs it runs never see it) and reports only when descriptor FD is a
 * UNIX stream socket whose other end process MAKER made, and PARENT is its
 * own parent. The two differ only when the maker starts the child through a
 * keeper of its own, as runChild() does on Linux; environmentEntry() names
 * this process as both. A program that inherits the variable from a script,
 * or finds another socket at FD, reports nothing, and never writes to that
 * socket. The parent takes progress only after the hello carrying its
 * TOKEN.
 *
 * POSIX only. C++17.
 */
#ifndef OSTD_PROGRESS_CHILD_PROTOCOL_HPP
#define OSTD_PROGRESS_CHILD_PROTOCOL_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostd/progress/core.hpp"

namespace ostd::progress {

/* The environment variable that names the child's end of the channel. */
inline constexpr const char *kParentDescriptorVariable = "OSTD_PROGRESS_FD";

/* ---- The lines --------------------------------------------------------- */

/* A progress line, as the parent reads it: the label made inert. */
struct ProgressLine {
    double value = 0.0; // from 0 to 1
    std::string label;  // inert, at most 256 bytes; empty when the line has none
};

/* "ostd-progress 1 VALUE[ LABEL]\n"; the value clamped to 0..1, the label
 * made inert and bounded. */
inline std::string formatProgressLine(double value, std::string_view label);
/* "ostd-progress 1 hello TOKEN\n". */
inline std::string formatHelloLine(std::string_view token);
/* "stop STATUS\n". */
inline std::string formatStopLine(Status status);
/* A progress line, given without its newline; nothing for any other text. */
inline std::optional<ProgressLine> parseProgressLine(std::string_view line);
/* The token of a hello line, given without its newline; nothing for any other text. */
inline std::optional<std::string_view> parseHelloLine(std::string_view line);
/* The status of a stop line, given without its newline; nothing for any other text. */
inline std::optional<Status> parseStopLine(std::string_view line);

/* ---- The parent's end -------------------------------------------------- */

/* A channel made for one child: a UNIX socket pair, both ends close-on-exec,
 * and a fresh random token. Throws std::system_error when no socket pair can
 * be made. */
class ChildChannel {
  public:
    /* Makes the socket pair and the token. */
    ChildChannel();
    /* Takes `other`'s ends and token; `other` is left with none. */
    ChildChannel(ChildChannel &&other) noexcept;
    /* Closes this channel's ends, then takes `other`'s. */
    ChildChannel &operator=(ChildChannel &&other) noexcept;
    /* Closes both ends still open. */
    ~ChildChannel();

    /* The end this process reads and writes. */
    int parentEnd() const noexcept { return parentEnd_; }
    /* The end the child inherits; close it here once the child is started. */
    int childEnd() const noexcept { return childEnd_; }
    /* Closes this process's copy of the child's end (the child has its own). */
    void closeChildEnd() noexcept;
    /* "OSTD_PROGRESS_FD=FD:MAKER:PARENT:TOKEN", this process both, for a
     * child that finds the child end at `descriptor`. */
    std::string environmentEntry(int descriptor) const;
    /* The token the child's hello must carry, for a ChildLineReader. */
    const std::string &token() const noexcept { return token_; }

  private:
    int parentEnd_ = -1;
    int childEnd_ = -1;
    std::string token_;
};

/* The parent's reading of the child's lines, fed in pieces cut anywhere.
 * Lines come into account only after the hello with `token`; a line longer
 * than 4,096 bytes is dropped whole. */
class ChildLineReader {
  public:
    /* A reader for the child of a channel whose token is `token`. */
    explicit ChildLineReader(std::string token) : token_(std::move(token)) {}
    /* The latest value the piece completed, if it completed one. */
    std::optional<double> feed(std::string_view piece);
    /* The child said hello with the token: it is a child of this library
     * that listens for the stop. */
    bool verified() const noexcept { return verified_; }
    /* The child's latest label, inert. */
    const std::string &label() const noexcept { return label_; }
    /* A count that moves each time the label changes. */
    std::uint64_t labelGeneration() const noexcept { return labelGeneration_; }

  private:
    std::string token_;
    std::string pending_;
    bool overlong_ = false;
    bool verified_ = false;
    std::string label_;
    std::uint64_t labelGeneration_ = 0;
};

/* ---- The child's end --------------------------------------------------- */

/* The channel a parent made for this process, checked as the top of this
 * header says. Move-only; closes the descriptor it took. */
class ParentChannel {
  public:
    /* Takes the variable out of the environment (always, so that no program
     * run from here sees it) and checks the channel; says hello on it. Not
     * connected when there is no variable or the check fails; a descriptor
     * that fails it is left as it was. */
    static ParentChannel take() noexcept;
    /* Not connected. */
    ParentChannel() noexcept = default;
    /* Takes `other`'s descriptor; `other` is left not connected. */
    ParentChannel(ParentChannel &&other) noexcept;
    /* Closes this channel's descriptor, then takes `other`'s. */
    ParentChannel &operator=(ParentChannel &&other) noexcept;
    /* Closes the descriptor it took. */
    ~ParentChannel();

    /* True when the parent's channel passed the check. */
    bool connected() const noexcept { return fd_ >= 0; }
    /* Sends a progress line, without waiting. */
    void send(double value, std::string_view label) noexcept;
    /* The parent's stop, read without waiting: its status, or
     * kStatusCancelled when the channel has ended (the parent is gone). */
    std::optional<Status> stopAsked() noexcept;

  private:
    explicit ParentChannel(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
    bool ended_ = false;
};

/* In a program that a parent runs with runChild() (or with a ChildChannel of
 * its own): made at the start of main(), on the thread that runs the work,
 * it installs a client there that sends every notification to the parent,
 * with the thread's label path, and takes the parent's stop, or the end of
 * the channel, as a stop request. Without a channel of its parent's it
 * installs nothing, and nothing changes for the program. */
class ParentReporter {
  public:
    ParentReporter();
    ParentReporter(const ParentReporter &) = delete;
    ParentReporter &operator=(const ParentReporter &) = delete;
    ~ParentReporter();

    /* True when a parent asked for this program's progress. */
    bool connected() const noexcept { return channel_.connected(); }
    /* The stop request the parent's stop makes. */
    StopSource &stopSource() noexcept { return callback_.stopSource(); }

  private:
    struct Send {
        ParentReporter *self;
        void operator()(const Notification &notification) noexcept;
    };
    ParentChannel channel_;
    Callback<Send> callback_;
    std::optional<CallbackScope> listening_;
};

} // namespace ostd::progress

#include "ostd/progress/detail/child_protocol_impl.hpp"

#endif /* OSTD_PROGRESS_CHILD_PROTOCOL_HPP */
