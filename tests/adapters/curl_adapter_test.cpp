// SPDX-License-Identifier: MIT
// A libcurl transfer reported into a block: a file:// download of a
// generated 16 MiB file, in full and cancelled at half, an upload, the
// transfer-info callback fed by hand where libcurl knows no total, and
// HTTP transfers against the test's own server on 127.0.0.1: a plain
// body, a redirect, a chunked body, a 404, a stalled server.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "labelled_client.hpp"
#include "local_http_server.hpp"
#include "ostd/progress/adapters/curl.hpp"

namespace {

namespace progress = ostd::progress;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 16u << 20;

std::size_t countBytes(char *, std::size_t size, std::size_t count, void *received) {
    *static_cast<std::size_t *>(received) += size * count;
    return size * count;
}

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

class CurlAdapter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        directory_ = fs::current_path() / ("curl-adapter-" + std::to_string(getpid()));
        fs::create_directories(directory_);
        source_ = directory_ / "source.bin";
        std::ofstream out(source_, std::ios::binary);
        const std::vector<char> chunk(1u << 20, 'x');
        for (std::size_t written = 0; written < kFileSize; written += chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        url_ = "file://" + source_.string();
        easy_ = curl_easy_init();
        ASSERT_NE(easy_, nullptr);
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
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return CURLE_OK;
            }
            curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
            progress::curl::TransferProgress reporting{block, 1.0, url_};
            return reporting.perform(easy_);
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
    EXPECT_GE(received_, kFileSize / 2);
    EXPECT_LT(received_, kFileSize);

    // libcurl's own error path, and a handle left fit for the next transfer:
    // the adapter has taken its callback off it.
    received_ = 0;
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_OK);
    EXPECT_EQ(received_, kFileSize);
}

// The callback set on the handle by the caller, as for the multi interface.
TEST_F(CurlAdapter, CancelComesBackAsAbortedByCallback) {
    labelled::Client client;
    client.cancelAt = 0.5f;
    progress::Callback<labelled::Client &> callback{client};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(1.0);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    progress::curl::TransferProgress reporting{block, 1.0};
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, reporting.function());
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, reporting.argument());
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_ABORTED_BY_CALLBACK);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
    EXPECT_TRUE(reporting.cancelled());
    EXPECT_THROW(reporting.finish(CURLE_ABORTED_BY_CALLBACK, easy_), progress::Error);
}

// The adapter touches the handle only inside perform(): the handle may be
// cleaned up first (valgrind saw the destructor write into a freed one), and
// what the caller sets on it afterwards stays.
int countInfoCalls(void *calls, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    ++*static_cast<int *>(calls);
    return 0;
}

TEST_F(CurlAdapter, TheHandleMayEndFirstAndIsLeftAsTheCallerSetsIt) {
    progress::TrackerScope block;
    block.reportEstimate(2.0);
    int calls = 0;
    {
        curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
        progress::curl::TransferProgress reporting{block, 1.0};
        EXPECT_EQ(reporting.perform(easy_), CURLE_OK);
        EXPECT_DOUBLE_EQ(reporting.reported(), 1.0);
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &countInfoCalls);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &calls);
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    }
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_OK);
    EXPECT_GT(calls, 0) << "the adapter's end undid the caller's own callback";

    CURL *shortLived = curl_easy_init();
    ASSERT_NE(shortLived, nullptr);
    {
        progress::curl::TransferProgress reporting{block, 1.0};
        curl_easy_setopt(shortLived, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(shortLived, CURLOPT_WRITEFUNCTION, &countBytes);
        curl_easy_setopt(shortLived, CURLOPT_WRITEDATA, &received_);
        EXPECT_EQ(reporting.perform(shortLived), CURLE_OK);
        curl_easy_cleanup(shortLived); // before the adapter ends
    }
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
        curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
        progress::curl::TransferProgress reporting{block, 1.0, "uploading", progress::curl::Direction::upload};
        EXPECT_EQ(reporting.perform(easy_), CURLE_OK);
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
        curl_xferinfo_callback info = reporting.function();
        EXPECT_EQ(info(reporting.argument(), 0, 5000, 0, 0), 0);
        EXPECT_EQ(reporting.reported(), 0.0);
        EXPECT_EQ(info(reporting.argument(), 10000, 5000, 0, 0), 0);
        EXPECT_DOUBLE_EQ(reporting.reported(), 0.5);
        EXPECT_EQ(info(reporting.argument(), 10000, 20000, 0, 0), 0);
        EXPECT_DOUBLE_EQ(reporting.reported(), 1.0);
        reporting.finish(CURLE_OK);
        EXPECT_DOUBLE_EQ(reporting.reported(), 1.0);
    }
    {
        progress::curl::TransferProgress unknownTotal{block, 1.0};
        EXPECT_EQ(unknownTotal.function()(unknownTotal.argument(), 0, 123456, 0, 0), 0);
        EXPECT_EQ(unknownTotal.reported(), 0.0);
        unknownTotal.finish(CURLE_OK);
        EXPECT_DOUBLE_EQ(unknownTotal.reported(), 1.0);
    }
    EXPECT_EQ(client.seen.back().value, 0.9999f); // 2 of 2, capped until the end
}

// ---- Over HTTP, against the test's own server --------------------------

struct Heard {
    float value;
    bool completed;
};

// Records what a client is told; cancels at the first value at or above
// `cancelAt` before the end.
struct Listener {
    std::vector<Heard> heard;
    float cancelAt = 2.0f;
    progress::Status operator()(const progress::Notification &notification) {
        heard.push_back({notification.value(), notification.completed()});
        return !notification.ended() && notification.value() >= cancelAt ? -7 : 0;
    }
    // Notifications strictly between the start and the end.
    int steps() const {
        int n = 0;
        for (const Heard &h : heard)
            n += h.value > 0.0f && h.value < 1.0f;
        return n;
    }
    float highestBeforeTheEnd() const {
        float highest = 0.0f;
        for (const Heard &h : heard)
            if (h.value < 1.0f) highest = std::max(highest, h.value);
        return highest;
    }
};

class CurlHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
        server_ = new LocalHttpServer;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        curl_global_cleanup();
    }
    void SetUp() override {
        ASSERT_TRUE(server_->running()) << "the test's HTTP server did not start";
        easy_ = curl_easy_init();
        ASSERT_NE(easy_, nullptr);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &countBytes);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &received_);
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 16L * 1024);
    }
    void TearDown() override { curl_easy_cleanup(easy_); }

    // The operation as a caller writes it: one download, and a failure of
    // the transfer is the operation's failure.
    CURLcode get(const std::string &path, Listener &listener) {
        progress::Callback<Listener &> callback{listener};
        progress::CallbackScope listening{callback};
        return fetch(path);
    }
    CURLcode fetch(const std::string &path) {
        CURLcode result = CURLE_OK;
        try {
            progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                const std::string url = server_->url(path);
                curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
                progress::curl::TransferProgress reporting{block, 1.0, url};
                result = reporting.perform(easy_);
                if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
            });
        } catch (const std::runtime_error &) {
            if (result == CURLE_OK) throw; // not the transfer's failure
        }
        return result;
    }

    static LocalHttpServer *server_;
    CURL *easy_ = nullptr;
    std::size_t received_ = 0;
};

LocalHttpServer *CurlHttp::server_ = nullptr;

// What each response gives: the result, the bytes written, and how the
// progress moved. Only the body of the final 2xx response is the download;
// a redirect's body must not move the fraction (it once jumped to 0.9999
// and left the real download silent), a 404 must not be reported as done.
TEST_F(CurlHttp, OnlyTheFinalResponsesBodyIsTheDownload) {
    constexpr std::size_t kBody = 4u << 20, kSideBody = 256u << 10;
    struct Case {
        const char *path;
        CURLcode result;
        std::size_t written;
        int minSteps, maxSteps; // notifications between the start and the end
        bool completed;         // the end as the client hears it
    };
    const Case cases[] = {
        {"/file?n=4194304", CURLE_OK, kBody, 30, 101, true},
        {"/redirect?n=4194304", CURLE_OK, kBody, 30, 101, true},
        {"/chunked?n=4194304", CURLE_OK, kBody, 1, 1, true}, // no length: the share at the end only
        {"/missing", CURLE_HTTP_RETURNED_ERROR, kSideBody, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        received_ = 0;
        Listener listener;
        EXPECT_EQ(get(c.path, listener), c.result);
        EXPECT_EQ(received_, c.written);
        EXPECT_GE(listener.steps(), c.minSteps);
        EXPECT_LE(listener.steps(), c.maxSteps);
        ASSERT_FALSE(listener.heard.empty());
        EXPECT_EQ(listener.heard.front().value, 0.0f);
        EXPECT_EQ(listener.heard.back().value, 1.0f);
        EXPECT_EQ(listener.heard.back().completed, c.completed);
        if (c.minSteps > 1) {
            // Rising in small steps from the start: no jump to the end.
            float previous = 0.0f;
            for (const Heard &h : listener.heard) {
                if (h.value < 1.0f) {
                    EXPECT_LT(h.value - previous, 0.1f) << "jumped from " << previous;
                }
                previous = h.value;
            }
        }
        if (!c.completed) {
            EXPECT_EQ(listener.highestBeforeTheEnd(), 0.0f) << "progress claimed a failed download";
        }
    }
}

// A cancel answered to the report that follows the completed transfer (the
// share's last part, sent after libcurl returned) stops nothing: the
// transfer is done, the operation succeeds. A cancel during the transfer
// still fails it.
TEST_F(CurlHttp, ACancelAfterTheTransferCompletedIsNoFailure) {
    struct Case {
        const char *path;
        float cancelAt;
        bool throws;
    };
    const Case cases[] = {
        {"/chunked?n=1048576", 0.9999f, false}, // the whole share comes after libcurl returned
        {"/file?n=1048576", 0.9999f, false},    // the last bytes' report is the end of the share
        {"/file?n=4194304", 0.5f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Listener listener;
        listener.cancelAt = c.cancelAt;
        bool threw = false;
        try {
            EXPECT_EQ(get(c.path, listener), CURLE_OK);
        } catch (const progress::Error &error) {
            threw = true;
            EXPECT_EQ(error.status(), -7);
        }
        EXPECT_EQ(threw, c.throws);
    }
}

// A server that sends part of the body and then nothing: the stop request
// reaches the transfer through libcurl's calls during the silence, and the
// transfer ends about a second after it (the server would stall for 20 s).
TEST_F(CurlHttp, AStopRequestEndsAStalledTransfer) {
    Listener listener;
    progress::Callback<Listener &> callback{listener};
    std::thread requester;
    progress::Status status = 0;
    std::chrono::steady_clock::time_point requested{};
    {
        progress::CallbackScope listening{callback};
        requester = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            requested = std::chrono::steady_clock::now();
            callback.requestStop();
        });
        try {
            fetch("/stall?n=1048576&s=20");
        } catch (const progress::Error &error) {
            status = error.status();
        }
    }
    const auto ended = std::chrono::steady_clock::now();
    requester.join();
    EXPECT_EQ(status, progress::kStatusCancelled);
    EXPECT_LT(received_, std::size_t{1} << 20);
    EXPECT_LT(std::chrono::duration<double>(ended - requested).count(), 5.0)
        << "the transfer went on after the stop request";
}

} // namespace
