// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/child_protocol_impl.hpp: the bodies behind
 * <ostd/progress/child_protocol.hpp>. Internal: include that header.
 */
#ifndef OSTD_PROGRESS_CHILD_PROTOCOL_HPP
// Included on its own: the public header, which includes this one after
// the declarations it needs.
#include "ostd/progress/child_protocol.hpp"
#elif !defined(OSTD_PROGRESS_DETAIL_CHILD_PROTOCOL_IMPL_HPP)
#define OSTD_PROGRESS_DETAIL_CHILD_PROTOCOL_IMPL_HPP

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include "ostd/progress/detail/child_label.hpp"
#include "ostd/progress/label.hpp"

namespace ostd::progress {
namespace detail {

// Carries progress fractions, labels and a stop request between a child process and its parent, as
// lines of text over a UNIX stream socket. ChildChannel makes the socket pair and a token, which
// reach the child in an environment variable. In the child, ParentChannel::take() checks the
// variable and the socket and answers with a hello line bearing the token. ParentReporter then
// turns a notification into a progress line and looks for a stop line coming back. On the parent's
// side ChildLineReader cuts the bytes into lines and ignores progress until the matching hello has
// arrived.
inline constexpr std::string_view kLinePrefix = "ostd-progress 1 ";
inline constexpr std::string_view kHelloWord = "hello ";
inline constexpr std::string_view kStopWord = "stop ";
inline constexpr std::size_t kTokenLength = 32;
// Far above what formatProgressLine() writes: 16 bytes of prefix, 8 of number, a space, at most
// 256 of label and the newline make 282.
inline constexpr std::size_t kLineLimit = 4096;

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Lowercase only, the alphabet freshToken() writes in: the reader compares tokens byte for byte.
inline bool isToken(std::string_view text) noexcept {
    if (text.size() != kTokenLength) return false;
    for (const char c : text)
        if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

// Decimal digits into a value no greater than `limit`; nothing on any other
// text. Written out rather than strtol: no sign, no spaces, no locale.
inline std::optional<long long> unsignedNumber(std::string_view text, long long limit) noexcept {
    // Leading zeros are accepted up to 19 characters in all, so a zero-padded pid such as
    // "0000000815" reads as 815.
    if (text.empty() || text.size() > 19) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested after each digit, so the value stops growing as soon as it passes the limit; with
        // the limits used here, at most 2147483648, the multiplication cannot overflow.
        if (value > limit) return std::nullopt;
    }
    return value;
}

// 128 bits from the system's generator. The token keeps the channel's lines
// apart from anything else on the socket, not a secret from the child: a
// weaker source where there is no generator still does that job.
inline std::string freshToken() {
    unsigned char bytes[kTokenLength / 2] = {};
    std::size_t got = 0;
#if defined(__linux__)
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        // A signal is no failure: ask again for the bytes still lacking. Other errors leave the
        // loop, and the fallback below fills in.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
#endif
    if (got < sizeof bytes) {
        const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        const unsigned long long mixed = now ^ (static_cast<unsigned long long>(::getpid()) << 40) ^
                                         reinterpret_cast<std::uintptr_t>(&got);
        // XOR keeps whatever random bytes did arrive. The shift repeats every 8 bytes, so the
        // index term sets the halves apart: bytes 0 and 8 take the same byte of `mixed`, but 8 *
        // 0x9d = 0x4e8 changes the second by 0xe8.
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(bytes[i] ^ (mixed >> ((i % 8) * 8)) ^ (i * 0x9d));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

// Whether `fd` is the channel the variable describes: a UNIX stream socket
// whose other end process `maker` made, `parent` being this process's own.
inline bool isChannelFromParent(int fd, pid_t maker, pid_t parent) noexcept {
    // A parent that has died no longer matches getppid(), since the orphan gets a new parent; pid
    // 1 is refused outright, so a process adopted by init takes no channel.
    if (parent <= 1 || parent != ::getppid()) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.ss_family != AF_UNIX)
        return false;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) return false;
#if defined(SO_PEERCRED)
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    // The kernel recorded these credentials when socketpair() was called, so they name the process
    // that made the pair, whoever holds the other end now. That is why MAKER travels separately
    // from PARENT.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.pid != maker) return false;
#else
    (void)maker;
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0 || uid != ::geteuid()) return false;
#endif
    return true;
}

// The variable's value: "FD:MAKER:PARENT:TOKEN", the pids in decimal,
// PARENT of a fixed width when the child's keeper writes it in.
inline std::string channelVariable(int descriptor, pid_t maker, const std::string &parent, const std::string &token) {
    // Child::spawn() finds PARENT by counting back from the end of this entry, over the token and
    // one colon. Changing the order or the separators here means changing that offset too.
    return std::string(kParentDescriptorVariable) + "=" + std::to_string(descriptor) + ":" + std::to_string(maker) +
           ":" + parent + ":" + token;
}

} // namespace detail

inline std::string formatProgressLine(double value, std::string_view label) {
    if (!(value >= 0.0)) value = 0.0; // NaN too
    if (value > 1.0) value = 1.0;
    // Rounded to a whole number first, so a carry reaches the unit: 0.9999999 becomes 1000000 and
    // prints as "1.000000". Printing two integers also keeps the decimal point a '.' in every
    // locale.
    const long long millionths = std::llround(value * 1e6);
    char number[32];
    std::snprintf(number, sizeof number, "%d.%06d", static_cast<int>(millionths / 1000000),
                  static_cast<int>(millionths % 1000000));
    std::string line(detail::kLinePrefix);
    line += number;
    // The label is made inert before it joins the line: a newline inside it becomes '?' and cannot
    // end the line early.
    const std::string text = detail::childLabelText(std::string(label));
    if (!text.empty()) {
        line += ' ';
        line += text;
    }
    line += '\n';
    return line;
}

inline std::string formatHelloLine(std::string_view token) {
    std::string line(detail::kLinePrefix);
    line += detail::kHelloWord;
    line += token;
    line += '\n';
    return line;
}

inline std::string formatStopLine(Status status) {
    return std::string(detail::kStopWord) + std::to_string(status) + "\n";
}

// Takes a line without its newline. "0.25 copying" after the prefix gives whole 0, fraction 25 /
// 100 and the label "copying". A hello line fails here at the number, as 'h' is no digit.
inline std::optional<ProgressLine> parseProgressLine(std::string_view line) {
    if (line.substr(0, detail::kLinePrefix.size()) != detail::kLinePrefix) return std::nullopt;
    line.remove_prefix(detail::kLinePrefix.size());
    const std::size_t space = line.find(' ');
    const std::string_view number = line.substr(0, space);
    const std::size_t dot = number.find('.');
    const std::optional<long long> whole = detail::unsignedNumber(number.substr(0, dot), 1);
    if (!whole) return std::nullopt;
    double value = static_cast<double>(*whole);
    if (dot != std::string_view::npos) {
        const std::string_view fraction = number.substr(dot + 1);
        // Nine digits at most: the number and its power of ten are then both exact as doubles, and
        // only the division rounds.
        if (fraction.empty() || fraction.size() > 9 || !detail::unsignedNumber(fraction, 999999999)) return std::nullopt;
        // The digits as one whole number over a power of ten: "0.3" is the
        // double nearest 3/10, as a reader of the text means.
        double power = 1.0;
        for (std::size_t i = 0; i < fraction.size(); ++i)
            power *= 10.0;
        value += static_cast<double>(*detail::unsignedNumber(fraction, 999999999)) / power;
    }
    // The whole part may be 1, so "1.000000" passes and "1.5" is refused here.
    if (value > 1.0) return std::nullopt;
    ProgressLine parsed;
    parsed.value = value;
    if (space != std::string_view::npos) parsed.label = detail::childLabelText(std::string(line.substr(space + 1)));
    return parsed;
}

// The result is a view into `line`: use it before that text changes, as feed() does before
// clearing its buffer.
inline std::optional<std::string_view> parseHelloLine(std::string_view line) {
    if (line.substr(0, detail::kLinePrefix.size()) != detail::kLinePrefix) return std::nullopt;
    line.remove_prefix(detail::kLinePrefix.size());
    if (line.substr(0, detail::kHelloWord.size()) != detail::kHelloWord) return std::nullopt;
    line.remove_prefix(detail::kHelloWord.size());
    if (!detail::isToken(line)) return std::nullopt;
    return line;
}

inline std::optional<Status> parseStopLine(std::string_view line) {
    if (line.substr(0, detail::kStopWord.size()) != detail::kStopWord) return std::nullopt;
    line.remove_prefix(detail::kStopWord.size());
    const bool negative = !line.empty() && line.front() == '-';
    if (negative) line.remove_prefix(1);
    // The magnitude may be one greater than the largest positive status, so that -2147483648 can
    // be read; without the minus sign that number is refused on the next line.
    const std::optional<long long> magnitude = detail::unsignedNumber(line, 2147483648LL);
    if (!magnitude || (!negative && *magnitude > 2147483647LL)) return std::nullopt;
    return static_cast<Status>(negative ? -*magnitude : *magnitude);
}

/* ---- ChildChannel ---- */

inline ChildChannel::ChildChannel() : token_(detail::freshToken()) {
    int ends[2] = {-1, -1};
    // Made in this process, which is what the child's peer check compares with MAKER, and of the
    // stream type that check demands. Close-on-exec keeps both ends out of unrelated programs.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::system_error(errno, std::generic_category(), "ostd::progress::ChildChannel: socketpair");
    parentEnd_ = ends[0];
    childEnd_ = ends[1];
}

inline ChildChannel::ChildChannel(ChildChannel &&other) noexcept
    : parentEnd_(std::exchange(other.parentEnd_, -1)), childEnd_(std::exchange(other.childEnd_, -1)),
      token_(std::move(other.token_)) {}

inline ChildChannel &ChildChannel::operator=(ChildChannel &&other) noexcept {
    if (this != &other) {
        this->~ChildChannel();
        parentEnd_ = std::exchange(other.parentEnd_, -1);
        childEnd_ = std::exchange(other.childEnd_, -1);
        token_ = std::move(other.token_);
    }
    return *this;
}

inline ChildChannel::~ChildChannel() {
    if (parentEnd_ >= 0) ::close(parentEnd_);
    closeChildEnd();
    parentEnd_ = -1;
}

// As long as a copy of the child's end is open here, the parent's end never reads end of stream,
// even after the child has exited. The -1 makes a second call do nothing.
inline void ChildChannel::closeChildEnd() noexcept {
    if (childEnd_ >= 0) ::close(childEnd_);
    childEnd_ = -1;
}

inline std::string ChildChannel::environmentEntry(int descriptor) const {
    return detail::channelVariable(descriptor, ::getpid(), std::to_string(::getpid()), token_);
}

/* ---- ChildLineReader ---- */

inline std::optional<double> ChildLineReader::feed(std::string_view piece) {
    std::optional<double> latest;
    for (const char c : piece) {
        if (c != '\n') {
            // Bytes past the limit are dropped and the line is marked, so memory stays bounded;
            // the whole line is then skipped at its newline instead of being parsed cut short.
            if (pending_.size() < detail::kLineLimit)
                pending_ += c;
            else
                overlong_ = true;
            continue;
        }
        if (!overlong_) {
            if (const std::optional<std::string_view> token = parseHelloLine(pending_)) {
                // A hello with another token changes nothing: it neither opens the channel nor
                // closes one already verified.
                if (*token == token_) verified_ = true;
            } else if (verified_) {
                if (std::optional<ProgressLine> line = parseProgressLine(pending_)) {
                    // Later lines in the same piece overwrite earlier ones, so the caller sees
                    // just the newest fraction. The label generation moves only when the text
                    // differs.
                    latest = line->value;
                    if (line->label != label_) {
                        label_ = std::move(line->label);
                        ++labelGeneration_;
                    }
                }
            }
        }
        // An unfinished line stays in `pending_` until a later call brings its newline; a read may
        // split a line anywhere.
        pending_.clear();
        overlong_ = false;
    }
    return latest;
}

/* ---- ParentChannel ---- */

inline ParentChannel ParentChannel::take() noexcept {
    const char *text = std::getenv(kParentDescriptorVariable);
    if (text == nullptr) return {};
    // Copied because unsetenv() may invalidate the pointer getenv() returned. The last byte stays
    // zero, which ends the text even when strncpy() cuts it.
    char value[96] = {};
    std::strncpy(value, text, sizeof value - 1);
    ::unsetenv(kParentDescriptorVariable);
    std::string_view fields[4];
    std::string_view rest(value);
    for (std::string_view &field : fields) {
        // The last field takes all that is left, so a surplus colon lands in the token and
        // isToken() refuses it.
        const std::size_t colon = &field == &fields[3] ? rest.size() : rest.find(':');
        if (colon == std::string_view::npos) return {};
        field = rest.substr(0, colon);
        rest.remove_prefix(std::min(rest.size(), colon + 1));
    }
    const std::optional<long long> fd = detail::unsignedNumber(fields[0], 1 << 20);
    const std::optional<long long> maker = detail::unsignedNumber(fields[1], 1LL << 30);
    const std::optional<long long> parent = detail::unsignedNumber(fields[2], 1LL << 30);
    if (!fd || !maker || !parent || !detail::isToken(fields[3])) return {};
    const int descriptor = static_cast<int>(*fd);
    // On refusal the descriptor is left open and untouched: it may be something else of this
    // program's. Only past this line does the channel own it.
    if (!detail::isChannelFromParent(descriptor, static_cast<pid_t>(*maker), static_cast<pid_t>(*parent))) return {};
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC); // the programs this one runs get neither the variable nor the socket
    ParentChannel channel(descriptor);
    try {
        const std::string hello = formatHelloLine(fields[3]);
        // The hello has to go before any progress line, since the reader discards progress until
        // then. If it fails, the channel counts as ended and stopAsked() reports a cancellation.
        if (::send(descriptor, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) channel.ended_ = true;
    } catch (...) {
        channel.ended_ = true;
    }
    return channel;
}

inline ParentChannel::ParentChannel(ParentChannel &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ended_(other.ended_) {}

inline ParentChannel &ParentChannel::operator=(ParentChannel &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        ended_ = other.ended_;
    }
    return *this;
}

inline ParentChannel::~ParentChannel() {
    if (fd_ >= 0) ::close(fd_);
}

inline void ParentChannel::send(double value, std::string_view label) noexcept {
    if (fd_ < 0 || ended_) return;
    try {
        const std::string line = formatProgressLine(value, label);
        // Never waits and raises no SIGPIPE. A full socket merely loses this line, and a later one
        // carries a newer fraction; other errors mean the parent can no longer be reached.
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK && errno != EINTR)
            ended_ = true;
    } catch (...) {
    }
}

inline std::optional<Status> ParentChannel::stopAsked() noexcept {
    if (fd_ < 0) return std::nullopt;
    // A lost parent counts as a request to cancel, and keeps being reported on later calls.
    // Without a descriptor there was no parent to lose, hence the order of these two tests.
    if (ended_) return kStatusCancelled;
    // The parent sends its one stop line in one write: it arrives whole.
    char buffer[256];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
        ended_ = true;
        return kStatusCancelled;
    }
    // Zero bytes from a stream socket means the other end is closed: the parent has gone or given
    // up.
    if (got == 0) {
        ended_ = true;
        return kStatusCancelled;
    }
    std::string_view text(buffer, static_cast<std::size_t>(got));
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        if (const std::optional<Status> status = parseStopLine(text.substr(0, end))) return *status;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

/* ---- ParentReporter ---- */

inline ParentReporter::ParentReporter() : channel_(ParentChannel::take()), callback_(Send{this}) {
    if (channel_.connected()) listening_.emplace(callback_);
}

inline ParentReporter::~ParentReporter() = default; // the scope first: members end in reverse order

inline void ParentReporter::Send::operator()(const Notification &notification) noexcept {
    std::string label;
    try {
        label = labelPath().joined(" / ");
    } catch (...) {
    }
    // If building the label failed, the fraction still goes out, with an empty label. The stop is
    // looked for after sending, so a request that arrives between notifications is noticed at the
    // next one.
    self->channel_.send(notification.value(), label);
    if (const std::optional<Status> stop = self->channel_.stopAsked()) self->callback_.requestStop(*stop);
}

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_DETAIL_CHILD_PROTOCOL_IMPL_HPP */
