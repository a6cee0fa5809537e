// SPDX-License-Identifier: MIT
// A libcurl transfer reported into a block: a file:// download of a
// generated 16 MiB file, in full and cancelled at half, an upload, and the
// transfer-info callback fed by hand where libcurl knows no total.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "labelled_client.hpp"
#include "ostd_progress_curl.hpp"

namespace {

namespace progress = ostd::progress;
namespace fs = std::filesystem;

// 16 << 20 is 16,777,216 bytes. SetUp writes the source in whole 1 MiB chunks, so this has to stay
// a multiple of 1 MiB or the file would come out larger than the size the tests compare against.
constexpr std::size_t kFileSize = 16u << 20;

// Drops the data and only adds up its length. libcurl takes a return value other than size * count
// as a write error and fails the transfer. The sum runs on across transfers, so a test that
// performs twice has to zero it in between.
std::size_t countBytes(char *, std::size_t size, std::size_t count, void *received) {
    *static_cast<std::size_t *>(received) += size * count;
    return size * count;
}

// Source of an upload with no file behind it: each call fills at most what the buffer holds and
// lowers `left`. Once `left` is 0 it returns 0, which libcurl reads as the end of the data. The
// function is static because libcurl takes a plain function pointer and hands the object back
// through the last argument.
struct Reader {
    std::size_t left;
    static std::size_t read(char *buffer, std::size_t size, std::size_t count, void *self) {
        auto *reader = static_cast<Reader *>(self);
        const std::size_t n = std::min(size * count, reader->left);
        std::fill(buffer, buffer + n, 'u');
        reader->left -= n;
        return n;
    }
};

// libcurl's global state is set up once for the suite, while each test gets its own directory,
// source file and easy handle. The handle keeps raw pointers into the fixture, so TearDown frees
// it while the members are still alive.
class CurlAdapter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing, and removing,
        // one directory.
        directory_ = fs::current_path() / ("curl-adapter-" + std::to_string(getpid()));
        fs::create_directories(directory_);
        source_ = directory_ / "source.bin";
        // The stream is closed when SetUp returns, so the file is complete on disk before a test
        // body reads it.
        std::ofstream out(source_, std::ios::binary);
        const std::vector<char> chunk(1u << 20, 'x');
        for (std::size_t written = 0; written < kFileSize; written += chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        url_ = "file://" + source_.string();
        easy_ = curl_easy_init();
        ASSERT_NE(easy_, nullptr);
        // The option is read as a variadic long, hence 64L. At 64 KiB a piece, 16 MiB makes 256
        // pieces, well above the 30 notifications the download test asks for.
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 64L * 1024); // many chunks, many callbacks
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &countBytes);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &received_);
    }
    void TearDown() override {
        curl_easy_cleanup(easy_);
        fs::remove_all(directory_);
    }

    // The operation: one download, its whole work, as the two-pass scheme.
    CURLcode download() {
        return progress::twoPass([&](progress::TrackerScope &block) {
            // The estimating pass states the amount and leaves before the handle is touched, so
            // bytes move only in the working pass.
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return CURLE_OK;
            }
            curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
            progress::curl::TransferProgress reporting{block, 1.0, url_};
            EXPECT_EQ(reporting.install(easy_), CURLE_OK);
            // finish() receives libcurl's result while the block is still open: a success is
            // passed on as the code, a cancel leaves as progress::Error.
            return reporting.finish(curl_easy_perform(easy_));
        });
    }

    fs::path directory_;
    fs::path source_;
    std::string url_;
    CURL *easy_ = nullptr;
    std::size_t received_ = 0;
};

TEST_F(CurlAdapter, DownloadReportsTheBytesWithItsLabel) {
    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        EXPECT_EQ(download(), CURLE_OK);
    }
    EXPECT_EQ(received_, kFileSize);
    labelled::expectWellFormed(client.values());
    EXPECT_GE(client.seen.size(), 30u) << "the transfer came through in too few steps";
    for (const labelled::Seen &seen : client.seen) {
        // The label is expected strictly between 0 and 1 only: the start and end notifications
        // belong to the block, which is entered before the adapter exists and left after it is
        // gone.
        EXPECT_EQ(seen.innermost, seen.value > 0.0f && seen.value < 1.0f ? url_ : "");
    }
}

TEST_F(CurlAdapter, CancelAtHalfAbortsTheTransfer) {
    labelled::Client client;
    client.cancelAt = 0.5f;
    progress::Callback<labelled::Client &> callback{client};
    try {
        progress::CallbackScope listening{callback};
        download();
        FAIL() << "the cancel did not stop the transfer";
    } catch (const progress::Error &error) {
        EXPECT_EQ(error.status(), -7);
    }
    labelled::expectStoppedAtTheCancel(client);
    // The adapter's share is the whole estimate, so value 0.5 means 8,388,608 bytes have arrived;
    // the upper bound shows that the rest was not transferred.
    EXPECT_GE(received_, kFileSize / 2);
    EXPECT_LT(received_, kFileSize);

    // libcurl's own error path, and a handle left fit for the next transfer:
    // the adapter has taken its callback off it.
    received_ = 0;
    // The URL and write options are still set on the handle, and the client no longer listens, so
    // this run goes to the end.
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_OK);
    EXPECT_EQ(received_, kFileSize);
}

TEST_F(CurlAdapter, CancelComesBackAsAbortedByCallback) {
    labelled::Client client;
    client.cancelAt = 0.5f;
    progress::Callback<labelled::Client &> callback{client};
    progress::CallbackScope listening{callback};
    // Declared after the listening scope and so destroyed before it: the block's end notification
    // still reaches the client. The block is built by hand here to see libcurl's own code before
    // finish() turns it into an exception.
    progress::TrackerScope block;
    block.reportEstimate(1.0);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    progress::curl::TransferProgress reporting{block, 1.0};
    ASSERT_EQ(reporting.install(easy_), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_TRUE(reporting.cancelled());
    EXPECT_THROW(reporting.finish(CURLE_ABORTED_BY_CALLBACK), progress::Error);
}

TEST_F(CurlAdapter, UploadReportsTheBytesSent) {
    const fs::path target = directory_ / "uploaded.bin";
    const std::string targetUrl = "file://" + target.string();
    Reader reader{kFileSize};
    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        progress::TrackerScope block;
        block.reportEstimate(1.0);
        curl_easy_setopt(easy_, CURLOPT_URL, targetUrl.c_str());
        curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Reader::read);
        curl_easy_setopt(easy_, CURLOPT_READDATA, &reader);
        // The option reads a curl_off_t from the variadic arguments, so the cast is needed. It
        // also gives libcurl the total for the upload.
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
        progress::curl::TransferProgress reporting{block, 1.0, "uploading", progress::curl::Direction::upload};
        ASSERT_EQ(reporting.install(easy_), CURLE_OK);
        EXPECT_EQ(reporting.finish(curl_easy_perform(easy_)), CURLE_OK);
    }
    EXPECT_EQ(fs::file_size(target), kFileSize);
    labelled::expectWellFormed(client.values());
    EXPECT_GE(client.seen.size(), 10u);
}

// The callback as libcurl calls it: no total yet, then a total, then bytes
// past it; the whole share arrives by finish() after a transfer whose
// total was never known.
TEST(CurlTransferProgress, ReportsOnlyOnceTheTotalIsKnown) {
    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(2.0);
    {
        progress::curl::TransferProgress reporting{block, 1.0};
        // The function and its argument are called directly, without a handle. After the argument
        // come download total, download so far, upload total and upload so far.
        curl_xferinfo_callback info = reporting.function();
        EXPECT_EQ(info(reporting.argument(), 0, 5000, 0, 0), 0);
        EXPECT_EQ(reporting.reported(), 0.0);
        // 5,000 of 10,000 bytes is half of the 1.0 share, so 0.5. The 20,000 bytes that follow
        // would give 2.0 but are held at the share, and finish() then has nothing left to add.
        EXPECT_EQ(info(reporting.argument(), 10000, 5000, 0, 0), 0);
        EXPECT_DOUBLE_EQ(reporting.reported(), 0.5);
        EXPECT_EQ(info(reporting.argument(), 10000, 20000, 0, 0), 0);
        EXPECT_DOUBLE_EQ(reporting.reported(), 1.0);
        reporting.finish(CURLE_OK);
        EXPECT_DOUBLE_EQ(reporting.reported(), 1.0);
    }
    {
        // A second adapter on the same block takes the other 1.0 of the 2.0 estimate.
        progress::curl::TransferProgress unknownTotal{block, 1.0};
        EXPECT_EQ(unknownTotal.function()(unknownTotal.argument(), 0, 123456, 0, 0), 0);
        EXPECT_EQ(unknownTotal.reported(), 0.0);
        unknownTotal.finish(CURLE_OK);
        EXPECT_DOUBLE_EQ(unknownTotal.reported(), 1.0);
    }
    // The block is still open at this point, so its end notification with 1.0 has not been sent.
    EXPECT_EQ(client.seen.back().value, 0.9999f); // 2 of 2, capped until the end
}

} // namespace
