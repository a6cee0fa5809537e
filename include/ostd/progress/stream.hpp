// SPDX-License-Identifier: MIT
/*
 * ostd/progress/stream.hpp: reads that count their bytes.
 *
 * TrackedIstream reads another std::istream through a buffer of its own and
 * reports every byte its reader consumes, against the bytes left in the
 * source when the source can tell (a file, a string stream: it seeks to its
 * end and back) and as work of no known size when it cannot (a pipe, a
 * socket, a device that seeks to 0 such as /dev/zero). readTracked() does
 * the same for a read loop over a FILE * or, on POSIX systems, a file
 * descriptor, handing each chunk to a callable; there the size is what is
 * left of a regular file, and anything else has none. A size the caller
 * gives (`size`, not negative) counts instead, for any source: the bytes
 * expected, not a limit on the read.
 *
 * A source whose size changes while it is read: the size is asked again
 * at each read (each refill of TrackedIstream's buffer). When it has grown,
 * what is left of the bar stands for the bytes now left, so the value heard
 * never moves back and reaches the cap with the last byte; the block's
 * totals are then in those units, no longer in bytes. When it has shrunk,
 * the read ends at the new end and the end notification follows. A size
 * given by the caller is not asked again.
 *
 *     std::ifstream file{path, std::ios::binary};
 *     progress::TrackedIstream in{file, "parsing"};
 *     for (std::string line; std::getline(in, line);) parse(line);
 *
 * Either is an operation of its own, placed as progress::track() places its
 * loop (ostd/progress/track.hpp): outermost under a client it clears the
 * thread's totals and its size is the estimate; in an estimate pass it
 * reports the size and reads nothing (the stream reads as empty); in a work
 * pass it reports the bytes only. The client's cancel and a stop request
 * come out of the read that reported them: TrackedIstream sets badbit in
 * its exceptions() so that the stream lets the Error through; readTracked()
 * throws it. A read error of a descriptor or FILE * throws
 * std::system_error.
 *
 * A read takes at most a 1000th of a known size (and at least 512 bytes), so
 * that the client hears steps of about the threshold; `bufferSize` and
 * `chunk` are the largest reads. TrackedIstream reads ahead of its reader by
 * up to one buffer; when it is
 * destroyed it seeks the source back over what its reader did not consume,
 * where the source can seek. It cannot seek itself (seekg fails). Neither
 * allocates per read: the buffer is allocated once.
 *
 * Header-only, C++17; needs exceptions.
 */
#ifndef OSTD_PROGRESS_STREAM_HPP
#define OSTD_PROGRESS_STREAM_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <type_traits>

#if defined(__unix__) || defined(__APPLE__)
#    include <sys/stat.h>
#    include <unistd.h>
#    define OSTD_PROGRESS_HAVE_FD_READS 1
#endif

#include "ostd/progress/core.hpp"
#include "ostd/progress/track.hpp"

namespace ostd::progress {

namespace detail {
// A read of at most a 1000th of a known size (at least 512 bytes), so that
// the client hears steps of about the threshold, not of a buffer.
inline std::size_t readSizeFor(double size, std::size_t largest) noexcept {
    if (largest == 0) largest = 1;
    if (!(size > 0.0)) return largest;
    const double fine = size / 1000.0 > 512.0 ? size / 1000.0 : 512.0;
    return fine < static_cast<double>(largest) ? static_cast<std::size_t>(fine) : largest;
}

// The bytes from a stream buffer's position to its end, or -1 when it
// cannot seek there and back.
inline double bytesLeftIn(std::streambuf *source) {
    if (source == nullptr) return -1.0;
    const auto here = source->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(std::streamoff(-1))) return -1.0;
    const auto end = source->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    source->pubseekpos(here, std::ios_base::in);
    if (end == std::streampos(std::streamoff(-1)) || end < here) return -1.0;
    return static_cast<double>(std::streamoff(end) - std::streamoff(here));
}

// The bytes of a read counted against the source's size, as it stands at
// each read. A source that grows while read gets the rest of the bar for
// the bytes now left: the value heard never moves back, and the end comes
// with the last byte. A size that cannot be known (a pipe, a device, a
// source that seeks to 0) makes work of no known size.
class ByteCount {
  public:
    /* `follow`: the size was measured, and is measured again at each read. */
    ByteCount(double size, std::string_view label, bool follow = true)
        : work_(size > 0.0 ? size : -1.0, label), size_(size > 0.0 ? size : -1.0), estimate_(size_), follow_(follow) {}

    bool skipped() const noexcept { return work_.skipped(); }
    TrackerScope &block() noexcept { return work_.block(); }

    /* `bytes` consumed, the source's size from the read's start being
     * `sizeNow` (negative: not asked); throws the client's cancel or a stop. */
    void add(double bytes, double sizeNow = -1.0) { work_.add(take(bytes, sizeNow)); }

    /* The units `bytes` stand for, counted as consumed. */
    double take(double bytes, double sizeNow = -1.0) noexcept {
        if (size_ > 0.0 && sizeNow > size_) {
            // What is left of the bar now stands for what is left of the source.
            const double bytesLeft = sizeNow - consumed_, unitsLeft = estimate_ - reported_;
            if (bytesLeft > 0.0 && unitsLeft > 0.0) scale_ = unitsLeft / bytesLeft;
            size_ = sizeNow;
        }
        const double units = bytes * scale_;
        consumed_ += bytes;
        reported_ += units;
        return units;
    }

    /* True when the size was measured: it is worth asking again at each read. */
    bool sized() const noexcept { return follow_ && size_ > 0.0; }

  private:
    CountedWork work_;
    double size_;     // the source's bytes as last known, or -1
    double estimate_; // the units reported as the estimate
    double consumed_ = 0.0;
    double reported_ = 0.0;
    double scale_ = 1.0; // units a byte
    bool follow_;
};

#if defined(OSTD_PROGRESS_HAVE_FD_READS)
// What is left of a regular file from `here`, or -1 for anything else (a
// pipe, a socket, a device such as /dev/zero, which seeks to 0).
inline double regularFileRest(int fd, double here) noexcept {
    struct stat status {};
    if (here < 0.0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return -1.0;
    const double size = static_cast<double>(status.st_size);
    return size >= here ? size - here : -1.0;
}
#endif

// Reads the source a buffer at a time; counts a buffer when the reader has
// consumed it (at the next refill), and what was consumed of the last one
// when it is left.
class CountingStreambuf : public std::streambuf {
  public:
    CountingStreambuf(std::streambuf *source, std::size_t bufferSize)
        : source_(source), size_(bufferSize > 0 ? bufferSize : 1), buffer_(new char[size_]) {
        setg(buffer_.get(), buffer_.get(), buffer_.get());
    }
    CountingStreambuf(const CountingStreambuf &) = delete;
    CountingStreambuf &operator=(const CountingStreambuf &) = delete;
    ~CountingStreambuf() override {
        // What the reader did not take goes back to a source that can seek.
        const std::streamoff unread = egptr() - gptr();
        if (unread > 0 && source_ != nullptr) source_->pubseekoff(-unread, std::ios_base::cur, std::ios_base::in);
    }

    void attach(ByteCount &work) noexcept { work_ = &work; }

    /* Bytes consumed so far (counted or not yet). */
    std::uint64_t consumed() const noexcept { return counted_ + static_cast<std::uint64_t>(gptr() - eback()); }

    /* Counts what the reader consumed of the last buffer, without throwing:
     * for the stream's end, where a cancel can no longer be thrown. */
    void countRest() noexcept {
        const std::ptrdiff_t taken = gptr() - eback();
        if (taken <= 0 || work_ == nullptr) return;
        counted_ += static_cast<std::uint64_t>(taken);
        setg(gptr(), gptr(), egptr());
        CallFrame frame; // the client's callable's exception dies here
        ostd_progressTrackerBlock_reportWork(&work_->block().native(), work_->take(static_cast<double>(taken)));
    }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // The buffer is consumed: it is counted before the next is read,
        // so that a cancel stops the reader before it gets more.
        const std::ptrdiff_t taken = egptr() - eback();
        setg(buffer_.get(), buffer_.get(), buffer_.get());
        if (work_ == nullptr) return traits_type::eof();
        if (taken > 0) {
            counted_ += static_cast<std::uint64_t>(taken);
            // A source that grew since it was measured: asked at each refill.
            const double sizeNow = work_->sized() ? static_cast<double>(fromSource_) + bytesLeftIn(source_) : -1.0;
            work_->add(static_cast<double>(taken), sizeNow); // throws the client's cancel
        }
        if (work_->skipped() || source_ == nullptr) return traits_type::eof();
        const std::streamsize got = source_->sgetn(buffer_.get(), static_cast<std::streamsize>(size_));
        if (got <= 0) return traits_type::eof();
        fromSource_ += static_cast<std::uint64_t>(got);
        setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
        return traits_type::to_int_type(*gptr());
    }

  private:
    std::streambuf *source_;
    std::size_t size_;
    std::unique_ptr<char[]> buffer_;
    ByteCount *work_ = nullptr;
    std::uint64_t counted_ = 0;
    std::uint64_t fromSource_ = 0; // read from the source so far
};

// The bytes left in the source, where a seek tells; 0 is taken for a
// device that seeks to 0 (/dev/zero does), not for an end.
inline double measuredRest(std::streambuf *source) {
    const double left = bytesLeftIn(source);
    return left > 0.0 ? left : -1.0;
}

// The members of TrackedIstream that its std::istream base must find built.
struct TrackedIstreamParts {
    TrackedIstreamParts(std::istream &source, std::string_view label, double size, std::size_t bufferSize)
        : TrackedIstreamParts(source, label, size >= 0.0 ? size : measuredRest(source.rdbuf()), bufferSize,
                              size < 0.0) {}
    TrackedIstreamParts(std::istream &source, std::string_view label, double size, std::size_t bufferSize,
                        bool measured)
        : work(size, label, measured), buffer(source.rdbuf(), readSizeFor(size, bufferSize)) {
        buffer.attach(work);
    }
    ByteCount work;
    CountingStreambuf buffer;
};
} // namespace detail

/* An istream over `source` that counts the bytes read through it (see
 * above). `size` is the bytes to be read when the caller knows them; by
 * default what is left in the source, asked by seeking, or unknown. */
class TrackedIstream : private detail::TrackedIstreamParts, public std::istream {
  public:
    explicit TrackedIstream(std::istream &source, std::string_view label = {}, double size = -1.0,
                            std::size_t bufferSize = 64 * 1024)
        : TrackedIstreamParts(source, label, size, bufferSize), std::istream(&buffer) {
        exceptions(std::ios_base::badbit); // the cancel passes as itself
    }
    TrackedIstream(std::istream &&, std::string_view = {}, double = -1.0, std::size_t = 0) = delete;
    /* A label is a view the stream keeps: a temporary std::string is refused. */
    template <class Text, std::enable_if_t<detail::kTemporaryString<Text>, int> = 0>
    TrackedIstream(std::istream &source, Text &&label, double size = -1.0, std::size_t bufferSize = 64 * 1024)
        : TrackedIstream(source, std::string_view{}, size, bufferSize) {
        static_assert(!detail::kTemporaryString<Text>,
                      "a label is a view the stream keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the stream");
        (void)label;
    }
    // noexcept as std::istream's is: the block's end notification, sent
    // from here, cannot pass a thread's end (pthread_exit) through it.
    ~TrackedIstream() noexcept override { buffer.countRest(); }

    /* The bytes the reader has consumed. */
    std::uint64_t bytesRead() const noexcept { return buffer.consumed(); }
    /* True in an estimate pass: the stream reads as empty. */
    bool estimateOnly() const noexcept { return work.skipped(); }
};

namespace detail {
template <class Consume> void consumeChunk(Consume &consume, const char *data, std::size_t size) {
    static_assert(std::is_invocable_v<Consume &, const char *, std::size_t>,
                  "the callable takes (const char *data, std::size_t size)");
    std::invoke(consume, data, size);
}
} // namespace detail

/* Reads `file` from its position to its end in chunks of `chunk` bytes and
 * calls consume(data, size) for each, counting the bytes against `size`
 * when the caller gives it, else against what is left in a regular file
 * (asked again at each read, so a file that grows while read is followed),
 * else as work of no known size (a pipe, a device). The size given is the
 * bytes expected, not a limit: the read goes on to the end. Returns the
 * bytes read (0 in an estimate pass, which reads nothing). Throws the
 * client's cancel, a stop asked for, std::system_error for a read error, or
 * what consume throws. */
template <class Consume>
std::uint64_t readTracked(std::FILE *file, Consume &&consume, std::string_view label = {},
                          std::size_t chunk = 64 * 1024, double size = -1.0) {
    const bool given = size >= 0.0;
#if defined(OSTD_PROGRESS_HAVE_FD_READS)
    const int fd = ::fileno(file);
    const double here = static_cast<double>(std::ftell(file));
    if (!given) size = detail::regularFileRest(fd, here);
#else
    if (const long here = std::ftell(file); !given && here >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        std::fseek(file, here, SEEK_SET);
        if (end > here) size = static_cast<double>(end - here);
    }
#endif
    detail::ByteCount work(size, label, !given);
    if (work.skipped()) return 0;
    chunk = detail::readSizeFor(size, chunk);
    const std::unique_ptr<char[]> buffer(new char[chunk]);
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer.get(), 1, chunk, file);
        if (got > 0) {
            detail::consumeChunk(consume, buffer.get(), got);
            total += got;
            double sizeNow = -1.0;
#if defined(OSTD_PROGRESS_HAVE_FD_READS)
            if (work.sized()) sizeNow = detail::regularFileRest(fd, here);
#endif
            work.add(static_cast<double>(got), sizeNow);
        }
        if (got < chunk) {
            if (std::ferror(file)) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "fread");
            break;
        }
    }
    return total;
}

#if defined(OSTD_PROGRESS_HAVE_FD_READS)
/* The same over a file descriptor (POSIX): the size is `size` when given,
 * else what is left of a regular file (followed as it grows), unknown for
 * anything else. EINTR is retried. */
template <class Consume>
std::uint64_t readTracked(int fd, Consume &&consume, std::string_view label = {}, std::size_t chunk = 64 * 1024,
                          double size = -1.0) {
    const bool given = size >= 0.0;
    const double here = static_cast<double>(::lseek(fd, 0, SEEK_CUR));
    if (!given) size = detail::regularFileRest(fd, here);
    detail::ByteCount work(size, label, !given);
    if (work.skipped()) return 0;
    chunk = detail::readSizeFor(size, chunk);
    const std::unique_ptr<char[]> buffer(new char[chunk]);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) break;
        detail::consumeChunk(consume, buffer.get(), static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
        work.add(static_cast<double>(got), work.sized() ? detail::regularFileRest(fd, here) : -1.0);
    }
    return total;
}
#endif

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_STREAM_HPP */
