// SPDX-License-Identifier: MIT
// Reads that count their bytes: a stream through TrackedIstream, a FILE *
// and a descriptor through readTracked(), with sizes known and unknown,
// partial reads, cancel, the estimate pass and read errors; a device read
// with a size given and without; a file that grows while it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#    include <fcntl.h>
#    include <unistd.h>
#endif

#include "ostd/progress/stream.hpp"
#include "sequence_check.hpp"
#include "tracker_watch.hpp"

namespace {

namespace progress = ostd::progress;
using forms_test::wellFormed;

struct Heard {
    std::vector<float> values;
    const ostd_progressTracker *tracker = nullptr;
    progress::Status cancelAt = 0; // notifications before a -3; 0: never
    progress::Status operator()(const ostd_progress &p) {
        values.push_back(p.value);
        tracker = probe::trackerOf(&p);
        return cancelAt != 0 && static_cast<int>(values.size()) == cancelAt ? -3 : 0;
    }
};

std::string lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line number " + std::to_string(i) + "\n";
    return text;
}

// A stream buffer over a string that cannot seek, as a pipe cannot.
class Unseekable : public std::streambuf {
  public:
    explicit Unseekable(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

  private:
    std::string text_;
};

// Every byte counted against the size the source tells, for buffers that
// divide the text or not, and the reader's own view unchanged.
TEST(TrackedIstream, CountsEveryByteAgainstTheSize) {
    const std::string text = lines(20000);
    for (std::size_t bufferSize : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, text.size() * 2}) {
        SCOPED_TRACE(bufferSize);
        std::istringstream source(text);
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        std::string copy;
        {
            progress::TrackedIstream in{source, "reading", -1.0, bufferSize};
            for (std::string line; std::getline(in, line);)
                copy += line + "\n";
            EXPECT_EQ(in.bytesRead(), text.size());
        }
        EXPECT_EQ(copy, text);
        // Reads of at most a 1000th of the size: steps of the threshold.
        EXPECT_TRUE(wellFormed(heard.values, 0.0111f));
        EXPECT_GE(heard.values.size(), 90u);
        EXPECT_EQ(heard.tracker->workEstimate, text.size());
        EXPECT_EQ(heard.tracker->workDone, text.size());
    }
}

// A reader that stops part-way: what it consumed is counted, and the source
// is left just after it, not a buffer further.
TEST(TrackedIstream, PartialReadLeavesTheSourceWhereTheReaderStopped) {
    const std::string text = lines(5000);
    std::istringstream source(text);
    source.seekg(100); // the size is what is left from here
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::string first(1000, '\0');
    {
        progress::TrackedIstream in{source};
        in.read(first.data(), 1000);
        EXPECT_EQ(in.bytesRead(), 1000u);
    }
    EXPECT_EQ(first, text.substr(100, 1000));
    EXPECT_EQ(source.tellg(), std::streampos(1100));
    EXPECT_EQ(heard.tracker->workEstimate, text.size() - 100);
    EXPECT_EQ(heard.tracker->workDone, 1000.0);
    EXPECT_EQ(heard.values.back(), 1.0f);
}

// A source that cannot seek is work of no known size: the count moves.
TEST(TrackedIstream, UnseekableSourceIsWorkOfNoKnownSize) {
    Unseekable pipe(lines(1000));
    std::istream source(&pipe);
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::size_t read = 0;
    {
        progress::TrackedIstream in{source, {}, -1.0, 1024};
        for (std::string line; std::getline(in, line);)
            read += line.size() + 1;
    }
    EXPECT_EQ(read, lines(1000).size());
    EXPECT_EQ(heard.tracker->workEstimate, 0.0);
    EXPECT_EQ(heard.tracker->workDone, read);
    EXPECT_GT(heard.values.size(), 10u); // a notification a buffer, not only the cap
    EXPECT_EQ(heard.values.back(), 1.0f);
}

// The client's cancel comes out of the read as Error, not as a quiet end.
TEST(TrackedIstream, CancelComesOutOfTheRead) {
    const std::string text = lines(20000);
    std::istringstream source(text);
    Heard heard;
    heard.cancelAt = 30;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::size_t read = 0;
    try {
        progress::TrackedIstream in{source, {}, -1.0, 1024};
        for (std::string line; std::getline(in, line);)
            read += line.size() + 1;
        ADD_FAILURE() << "not cancelled";
    } catch (const progress::Error &e) {
        EXPECT_EQ(e.status(), -3);
    }
    EXPECT_GT(read, text.size() / 4);
    EXPECT_LT(read, text.size() / 2);
    EXPECT_EQ(heard.values.back(), 1.0f);
    EXPECT_TRUE(progress::threadNeedsExtraEstimate());
}

// Inside a two-pass operation: the estimate pass reads nothing and reports
// the size; the work pass reads it all.
TEST(TrackedIstream, EstimatePassReadsNothing) {
    const std::string text = lines(3000);
    std::istringstream source(text);
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::vector<std::size_t> readInPass;
    progress::twoPass([&](progress::TrackerScope &) {
        progress::TrackedIstream in{source};
        std::size_t read = 0;
        for (std::string line; std::getline(in, line);)
            read += line.size() + 1;
        readInPass.push_back(read);
    });
    EXPECT_EQ(readInPass, (std::vector<std::size_t>{0, text.size()}));
    EXPECT_EQ(heard.tracker->workEstimate, text.size());
    EXPECT_TRUE(wellFormed(heard.values));
}

TEST(TrackedIstream, EmptySourceIsAStartAndAnEnd) {
    std::istringstream source("");
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    {
        progress::TrackedIstream in{source};
        std::string line;
        EXPECT_FALSE(std::getline(in, line));
    }
    EXPECT_EQ(heard.values, (std::vector<float>{0.0f, 1.0f}));
}

// readTracked over a FILE *: every chunk handed over in order, counted
// against what is left of the file.
TEST(ReadTracked, FileIsReadInChunksAgainstItsSize) {
    const std::string text = lines(30000);
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fseek(file, 10, SEEK_SET);
    Heard heard;
    progress::Callback<Heard &> client{heard};
    progress::CallbackScope listening{client};
    std::string copy;
    const std::uint64_t total =
        progress::readTracked(file, [&](const char *data, std::size_t size) { copy.append(data, size); }, "copy", 4096);
    std::fclose(file);
    EXPECT_EQ(total, text.size() - 10);
    EXPECT_EQ(copy, text.substr(10));
    EXPECT_EQ(heard.tracker->workEstimate, text.size() - 10);
    EXPECT_EQ(heard.tracker->workDone, text.size() - 10);
    EXPECT_TRUE(wellFormed(heard.values));
}

// The client's cancel, a stop request and the consumer's own exception end
// the loop at once and come out of readTracked().
TEST(ReadTracked, CancelStopAndThrowEndTheLoop) {
    const std::string text = lines(30000);
    enum class How { cancel, stop, consumerThrows };
    for (How how : {How::cancel, How::stop, How::consumerThrows}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::rewind(file);
        Heard heard;
        if (how == How::cancel) heard.cancelAt = 30;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        std::size_t consumed = 0;
        int caught = 0;
        try {
            progress::readTracked(file, [&](const char *, std::size_t size) {
                consumed += size;
                if (consumed > text.size() / 2 && how == How::stop) client.requestStop(-5);
                if (consumed > text.size() / 2 && how == How::consumerThrows) throw std::length_error("full");
            });
        } catch (const progress::Error &e) {
            caught = e.status();
        } catch (const std::length_error &) {
            caught = 1;
        }
        std::fclose(file);
        EXPECT_EQ(caught, how == How::cancel ? -3 : how == How::stop ? -5 : 1);
        EXPECT_LT(consumed, text.size() * 6 / 10); // stopped at once, not at the end
        EXPECT_EQ(heard.values.back(), 1.0f);
        EXPECT_TRUE(progress::threadNeedsExtraEstimate());
    }
}

#if defined(__unix__) || defined(__APPLE__)
// A descriptor: a regular file's rest is its size; a pipe has none; a bad
// descriptor throws the system's error.
TEST(ReadTracked, DescriptorsRegularPipeAndBad) {
    const std::string text = lines(30000);
    char path[] = "/tmp/ostd_progress_read_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    {
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        std::string copy;
        EXPECT_EQ(progress::readTracked(fd, [&](const char *d, std::size_t n) { copy.append(d, n); }), text.size());
        EXPECT_EQ(copy, text);
        EXPECT_EQ(heard.tracker->workEstimate, text.size());
        EXPECT_TRUE(wellFormed(heard.values));
    }
    ::close(fd);
    ::unlink(path);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "abcdef", 6), 6);
    ::close(ends[1]);
    {
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        EXPECT_EQ(progress::readTracked(ends[0], [](const char *, std::size_t) {}, {}, 2), 6u);
        EXPECT_EQ(heard.tracker->workEstimate, 0.0);
        EXPECT_EQ(heard.tracker->workDone, 6.0);
    }
    ::close(ends[0]);

    try {
        progress::readTracked(ends[0], [](const char *, std::size_t) {}); // closed above
        ADD_FAILURE() << "no error";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EBADF);
    }
}
#endif

#if defined(__unix__) || defined(__APPLE__)
// The three ways to read a path, each handing every chunk to `consume`:
// a FILE *, a descriptor, an ifstream through TrackedIstream.
enum class Reader { file, descriptor, istream };
const char *nameOf(Reader r) { return r == Reader::file ? "FILE *" : r == Reader::descriptor ? "descriptor" : "istream"; }

std::uint64_t readPath(Reader reader, const char *path, double size,
                       const std::function<void(std::size_t)> &consume) {
    switch (reader) {
    case Reader::file: {
        std::FILE *file = std::fopen(path, "rb");
        if (file == nullptr) throw std::runtime_error("open");
        struct Close {
            std::FILE *f;
            ~Close() { std::fclose(f); }
        } closing{file};
        return progress::readTracked(file, [&](const char *, std::size_t n) { consume(n); }, {}, 64 * 1024, size);
    }
    case Reader::descriptor: {
        const int fd = ::open(path, O_RDONLY);
        if (fd < 0) throw std::runtime_error("open");
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } closing{fd};
        return progress::readTracked(fd, [&](const char *, std::size_t n) { consume(n); }, {}, 64 * 1024, size);
    }
    case Reader::istream: {
        std::ifstream source(path, std::ios::binary);
        progress::TrackedIstream in{source, {}, size, 64 * 1024};
        std::vector<char> block(4096);
        std::uint64_t total = 0;
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            total += static_cast<std::uint64_t>(in.gcount());
            consume(static_cast<std::size_t>(in.gcount()));
        }
        return total;
    }
    }
    return 0;
}

// A device that is no regular file (/dev/zero seeks to 0): with a size
// given, the bytes count against it, in steps of the threshold; without
// one, it is work of no known size whose count moves, not a size of 0 that
// sends the cap at once. The client stops the endless read.
TEST(ReadTracked, DeviceCountsAgainstTheSizeGivenElseHasNoKnownSize) {
    constexpr double kSize = 4 << 20;
    for (Reader reader : {Reader::file, Reader::descriptor, Reader::istream}) {
        for (bool sized : {true, false}) {
            SCOPED_TRACE(std::string(nameOf(reader)) + (sized ? ", size given" : ", no size"));
            Heard heard;
            progress::Callback<Heard &> client{heard};
            progress::CallbackScope listening{client};
            std::uint64_t consumed = 0;
            progress::Status caught = 0;
            try {
                readPath(reader, "/dev/zero", sized ? kSize : -1.0, [&](std::size_t n) {
                    consumed += n;
                    if (consumed >= kSize) client.requestStop(-11);
                });
            } catch (const progress::Error &e) {
                caught = e.status();
            }
            EXPECT_EQ(caught, -11);
            EXPECT_GE(consumed, kSize);
            EXPECT_LT(consumed, kSize + (1 << 20));
            ASSERT_NE(heard.tracker, nullptr);
            if (sized) {
                EXPECT_EQ(heard.tracker->workEstimate, kSize);
                EXPECT_GE(heard.values.size(), 90u);
                // Up to the stop, steps of the threshold and none at the cap.
                std::vector<float> before(heard.values.begin(), heard.values.end() - 1);
                EXPECT_LE(*std::max_element(before.begin(), before.end()), 1.0f - 0.005f);
                for (std::size_t i = 1; i < before.size(); ++i)
                    EXPECT_LE(before[i] - before[i - 1], 0.0201f);
            } else {
                EXPECT_EQ(heard.tracker->workEstimate, 0.0);
                EXPECT_GT(heard.values.size(), 10u); // the count is heard moving
            }
            EXPECT_EQ(heard.values.back(), 1.0f);
        }
    }
}

// A file cut to half its size a quarter into its read: the read ends at
// the new end, the values heard only rise, and the end follows.
TEST(ReadTracked, FileThatShrinksWhileReadEndsAtItsNewEnd) {
    const std::string whole(4 << 20, 'y');
    for (Reader reader : {Reader::file, Reader::descriptor, Reader::istream}) {
        SCOPED_TRACE(nameOf(reader));
        char path[] = "/tmp/ostd_progress_shrink_XXXXXX";
        const int writer = ::mkstemp(path);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        std::uint64_t consumed = 0;
        bool cut = false;
        const std::uint64_t total = readPath(reader, path, -1.0, [&](std::size_t n) {
            consumed += n;
            if (!cut && consumed >= whole.size() / 4) {
                cut = true;
                ASSERT_EQ(::ftruncate(writer, static_cast<off_t>(whole.size() / 2)), 0);
            }
        });
        ::close(writer);
        ::unlink(path);
        // What was read ahead of the cut (a buffer at most) may be more.
        EXPECT_GE(total, whole.size() / 2);
        EXPECT_LE(total, whole.size() / 2 + (1 << 17));
        EXPECT_TRUE(wellFormed(heard.values));
        EXPECT_EQ(heard.values.back(), 1.0f);
    }
}

// A file that doubles while it is read: the rest of the bar stands for the
// bytes now left, so the value keeps moving through the second half (never
// back) instead of sitting at the cap, and ends with the last byte.
TEST(ReadTracked, FileThatGrowsWhileReadIsFollowed) {
    const std::string half(2 << 20, 'x');
    for (Reader reader : {Reader::file, Reader::descriptor, Reader::istream}) {
        SCOPED_TRACE(nameOf(reader));
        char path[] = "/tmp/ostd_progress_grow_XXXXXX";
        const int writer = ::mkstemp(path);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        Heard heard;
        progress::Callback<Heard &> client{heard};
        progress::CallbackScope listening{client};
        std::uint64_t consumed = 0;
        bool grown = false;
        std::vector<std::pair<std::uint64_t, float>> seen; // bytes consumed, the value last heard
        const std::uint64_t total = readPath(reader, path, -1.0, [&](std::size_t n) {
            consumed += n;
            seen.emplace_back(consumed, heard.values.back());
            if (!grown && consumed >= half.size() / 4) { // the writer doubles the file a quarter in
                grown = true;
                ASSERT_EQ(::write(writer, half.data(), half.size()), static_cast<ssize_t>(half.size()));
            }
        });
        ::close(writer);
        ::unlink(path);
        EXPECT_EQ(total, 2 * half.size());
        EXPECT_TRUE(wellFormed(heard.values, 0.0201f));
        EXPECT_GE(heard.values.size(), 90u);
        // Through the second half the value still moves, below the cap.
        for (const auto &[bytes, value] : seen) {
            if (bytes < half.size() * 3 / 2) {
                EXPECT_LT(value, 0.9f) << "at " << bytes << " of " << 2 * half.size() << " bytes";
            }
        }
        EXPECT_EQ(heard.values.back(), 1.0f);
    }
}
#endif

} // namespace
