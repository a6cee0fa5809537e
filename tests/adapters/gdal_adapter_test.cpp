// SPDX-License-Identifier: MIT
// GDAL's progress functions against the library, both ways, with real GDAL
// calls: a translate of a generated 32 MiB raster to a GeoTIFF on disk, a
// small warp (whose progress carries a message), a multithreaded warp
// (-multi, whose progress comes from GDAL's worker threads), cancels and
// failures with what they leave behind, and GDAL's own terminal progress
// as the client's callback.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <ogr_srs_api.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "labelled_client.hpp"
#include "ostd/progress/adapters/gdal.hpp"

namespace {

namespace progress = ostd::progress;
namespace fs = std::filesystem;

constexpr int kSide = 4096; // two bands of bytes: 32 MiB

class GdalAdapter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GDALAllRegister();
        // The copy reports once per swath: 1 MiB swaths give a few dozen reports.
        CPLSetConfigOption("GDAL_SWATH_SIZE", "1048576");
        CPLPushErrorHandler(CPLQuietErrorHandler);
        source_ = GDALCreate(GDALGetDriverByName("MEM"), "", kSide, kSide, 2, GDT_Byte, nullptr);
        ASSERT_NE(source_, nullptr);
        for (int band = 1; band <= 2; ++band) {
            std::vector<GByte> row(kSide);
            GDALRasterBandH raster = GDALGetRasterBand(source_, band);
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x)
                    row[x] = static_cast<GByte>((x * 31 + y * 17 + band) & 0xff);
                ASSERT_EQ(GDALRasterIO(raster, GF_Write, 0, y, kSide, 1, row.data(), kSide, 1, GDT_Byte, 0, 0),
                          CE_None);
            }
        }
    }
    static void TearDownTestSuite() {
        GDALClose(source_);
        CPLPopErrorHandler();
    }

    void SetUp() override {
        directory_ = fs::current_path() / ("gdal-adapter-" + std::to_string(getpid()));
        fs::create_directories(directory_);
        output_ = (directory_ / "out.tif").string();
        CPLErrorReset();
    }
    void TearDown() override { fs::remove_all(directory_); }

    // The operation: one unit of its own work ("preparing"), then the
    // translate as three units, run as the two-pass scheme.
    void translate() {
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(4.0);
                return;
            }
            {
                const progress::LabelScope preparing{"preparing"};
                block.reportWork(1.0);
            }
            char of[] = "-of", gtiff[] = "GTiff";
            char *args[] = {of, gtiff, nullptr};
            GDALTranslateOptions *options = GDALTranslateOptionsNew(args, nullptr);
            progress::gdal::BlockProgress reporting{block, 3.0, "translating"};
            GDALTranslateOptionsSetProgress(options, reporting.function(), reporting.argument());
            GDALDatasetH out = GDALTranslate(output_.c_str(), source_, options, nullptr);
            GDALTranslateOptionsFree(options);
            if (out != nullptr) GDALClose(out);
            reporting.finish();
            if (out == nullptr) throw std::runtime_error(CPLGetLastErrorMsg());
        });
    }

    static GDALDatasetH source_;
    fs::path directory_;
    std::string output_;
};

GDALDatasetH GdalAdapter::source_ = nullptr;

TEST_F(GdalAdapter, TranslateReportsItsShareWithItsLabel) {
    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        translate();
    }
    const std::vector<float> values = client.values();
    labelled::expectWellFormed(values);

    // The operation's own quarter, then GDAL's three quarters in steps.
    int duringTranslate = 0;
    for (const labelled::Seen &seen : client.seen) {
        if (seen.value > 0.0f && seen.value < 1.0f) {
            if (seen.value <= 0.25f) {
                EXPECT_EQ(seen.innermost, "preparing");
            } else {
                EXPECT_EQ(seen.innermost, "translating");
                EXPECT_EQ(seen.path, "translating");
                ++duringTranslate;
            }
        }
    }
    EXPECT_GE(duringTranslate, 20) << "GDAL's reports did not come through as steps";

    // What was written is the raster.
    GDALDatasetH written = GDALOpen(output_.c_str(), GA_ReadOnly);
    ASSERT_NE(written, nullptr);
    for (int band = 1; band <= 2; ++band) {
        EXPECT_EQ(GDALChecksumImage(GDALGetRasterBand(written, band), 0, 0, kSide, kSide),
                  GDALChecksumImage(GDALGetRasterBand(source_, band), 0, 0, kSide, kSide));
    }
    GDALClose(written);
}

TEST_F(GdalAdapter, CancelAtHalfStopsTheTranslateThroughGdalsInterrupt) {
    labelled::Client client;
    client.cancelAt = 0.5f;
    progress::Callback<labelled::Client &> callback{client};
    try {
        progress::CallbackScope listening{callback};
        translate();
        FAIL() << "the cancel did not stop the translate";
    } catch (const progress::Error &error) {
        EXPECT_EQ(error.status(), -7); // the client's status, unchanged
    }
    EXPECT_EQ(CPLGetLastErrorNo(), CPLE_UserInterrupt); // GDAL's own error path
    labelled::expectStoppedAtTheCancel(client);
    // GDAL removes what it had written of the output.
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(GdalAdapter, WarpMessageIsTheInnermostLabel) {
    GDALDatasetH small = GDALCreate(GDALGetDriverByName("MEM"), "", 256, 256, 1, GDT_Byte, nullptr);
    double transform[6] = {10.0, 0.01, 0.0, 50.0, 0.0, -0.01};
    GDALSetGeoTransform(small, transform);
    GDALSetProjection(small, SRS_WKT_WGS84_LAT_LONG);
    GDALFillRaster(GDALGetRasterBand(small, 1), 7.0, 0.0);

    labelled::Client client;
    progress::Callback<labelled::Client &> callback{client};
    {
        progress::CallbackScope listening{callback};
        progress::TrackerScope block;
        block.reportEstimate(1.0);
        char of[] = "-of", mem[] = "MEM", tr[] = "-tr", size[] = "0.005";
        char *args[] = {of, mem, tr, size, size, nullptr};
        GDALWarpAppOptions *options = GDALWarpAppOptionsNew(args, nullptr);
        progress::gdal::BlockProgress reporting{block, 1.0, "warping"};
        GDALWarpAppOptionsSetProgress(options, reporting.function(), reporting.argument());
        GDALDatasetH out = GDALWarp("", nullptr, 1, &small, options, nullptr);
        GDALWarpAppOptionsFree(options);
        ASSERT_NE(out, nullptr) << CPLGetLastErrorMsg();
        GDALClose(out);
        reporting.finish();
    }
    GDALClose(small);

    labelled::expectWellFormed(client.values());
    int withMessage = 0;
    for (const labelled::Seen &seen : client.seen) {
        if (seen.innermost.rfind("Processing", 0) == 0) {
            EXPECT_EQ(seen.path, "warping / " + seen.innermost);
            ++withMessage;
        }
    }
    EXPECT_GT(withMessage, 0) << "no report carried GDAL's message";
}

// GDAL's fraction as it comes, straight into the function: out of range,
// backwards and NaN report nothing new, and a cancel answers FALSE from then on.
TEST(GdalBlockProgress, TakesOnlyNewFractionsAndKeepsTheCancel) {
    labelled::Client client;
    client.cancelAt = 0.6f;
    progress::Callback<labelled::Client &> callback{client};
    progress::CallbackScope listening{callback};
    progress::TrackerScope block;
    block.reportEstimate(10.0);
    progress::gdal::BlockProgress reporting{block, 10.0};
    GDALProgressFunc report = reporting.function();
    void *argument = reporting.argument();

    EXPECT_EQ(report(-0.5, nullptr, argument), TRUE);
    EXPECT_EQ(reporting.reported(), 0.0);
    EXPECT_EQ(report(0.3, "", argument), TRUE);
    EXPECT_DOUBLE_EQ(reporting.reported(), 3.0);
    EXPECT_EQ(report(0.2, "back", argument), TRUE);
    EXPECT_DOUBLE_EQ(reporting.reported(), 3.0);
    EXPECT_EQ(report(std::nan(""), nullptr, argument), TRUE);
    EXPECT_DOUBLE_EQ(reporting.reported(), 3.0);
    EXPECT_EQ(report(0.6, "six", argument), FALSE); // the client cancels here
    EXPECT_EQ(client.seen.back().innermost, "six");
    EXPECT_EQ(report(0.9, nullptr, argument), FALSE);
    EXPECT_DOUBLE_EQ(reporting.reported(), 6.0);
    EXPECT_TRUE(reporting.cancelled());
    EXPECT_EQ(progress::innermostLabel(), ""); // GDAL's message lasted only while it was reported
    try {
        reporting.finish();
        FAIL() << "finish() did not throw the cancel";
    } catch (const progress::Error &error) {
        EXPECT_EQ(error.status(), -7);
    }
}

// The other way: a GDALProgressFunc as the client's callback.
struct GdalCalls {
    std::vector<double> fractions;
    std::vector<std::string> messages;
    double cancelAt = 2.0;
};

int CPL_STDCALL recordGdalCall(double complete, const char *message, void *argument) {
    auto *calls = static_cast<GdalCalls *>(argument);
    calls->fractions.push_back(complete);
    calls->messages.emplace_back(message != nullptr ? message : "(null)");
    return complete >= calls->cancelAt && complete < 1.0 ? FALSE : TRUE;
}

// The label is entered before the operation's block, so that the start and
// end notifications see it too.
void hundredSteps() {
    const progress::LabelScope label{"counting"};
    progress::twoPass([](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(100.0);
            return;
        }
        for (int i = 0; i < 100; ++i)
            block.reportWork(1.0);
    });
}

TEST(GdalCallback, ReceivesEveryNotificationWithTheLabel) {
    GdalCalls calls;
    progress::gdal::Callback callback{recordGdalCall, &calls};
    {
        progress::CallbackScope listening{callback};
        hundredSteps();
    }
    ASSERT_GE(calls.fractions.size(), 50u); // 0.0, about every hundredth, 1.0
    EXPECT_EQ(calls.fractions.front(), 0.0);
    EXPECT_EQ(calls.fractions.back(), 1.0);
    for (const std::string &message : calls.messages)
        EXPECT_EQ(message, "counting");
}

// GDAL's function may print its message: the label reaches it inert, by the
// policy the bar and the UI client follow, and cut between characters.
TEST(GdalCallback, HandsGdalTheLabelInert) {
    std::string longLabel = "x";
    for (int i = 0; i < 150; ++i)
        longLabel += "\xc3\xa9"; // 301 bytes; 255 of them end inside no character
    const struct {
        std::string label;
        std::string message;
    } cases[] = {
        {"\x1b]0;title\x07"
         "file\xc2\x9b"
         "2J",
         "?]0;title?file?2J"},
        {"rtl\xe2\x80\xae"
         "exe.txt\xff",
         "rtl?exe.txt?"},
        {longLabel, longLabel.substr(0, 255)},
    };
    for (const auto &c : cases) {
        GdalCalls calls;
        progress::gdal::Callback callback{recordGdalCall, &calls};
        progress::CallbackScope listening{callback};
        const progress::LabelScope label{c.label};
        progress::TrackerScope work;
        work.reportEstimate(2.0);
        work.reportWork(1.0);
        work.exit();
        ASSERT_FALSE(calls.messages.empty());
        for (const std::string &message : calls.messages)
            EXPECT_EQ(message, c.message);
    }
}

TEST(GdalCallback, FalseCancelsWithTheChosenStatus) {
    GdalCalls calls;
    calls.cancelAt = 0.5;
    progress::gdal::Callback callback{recordGdalCall, &calls, -99};
    try {
        progress::CallbackScope listening{callback};
        hundredSteps();
        FAIL() << "FALSE did not cancel";
    } catch (const progress::Error &error) {
        EXPECT_EQ(error.status(), -99);
    }
    // The call that answered FALSE is the last: as after GDAL's own cancel,
    // no end follows it.
    ASSERT_GE(calls.fractions.size(), 2u);
    EXPECT_GE(calls.fractions.back(), 0.5);
    EXPECT_LT(calls.fractions.back(), 0.53);
    // A null function is refused at once, not at the first notification.
    EXPECT_THROW(progress::gdal::Callback(nullptr), std::invalid_argument);
}

TEST(GdalCallback, DrivesGdalsTerminalProgress) {
    progress::gdal::Callback callback{GDALTermProgress};
    testing::internal::CaptureStdout();
    {
        progress::CallbackScope listening{callback};
        hundredSteps();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0...10...20...30...40...50...60...70...80...90...100 - done.\n");
}

// A run that fails halfway (its last value just under 0.5) ends its line
// there, and the next run draws a whole line of its own. (GDALTermProgress's own state once made the next
// run go on from 50, on the failed run's line.)
TEST(GdalCallback, TerminalProgressIsWholeAgainAfterAFailedRun) {
    progress::gdal::Callback callback{GDALTermProgress};
    testing::internal::CaptureStdout();
    {
        progress::CallbackScope listening{callback};
        for (int failAt : {50, -1, 0, -1}) {
            try {
                progress::twoPass([&](progress::TrackerScope &block) {
                    if (block.estimateOnly()) {
                        block.reportEstimate(100.0);
                        return;
                    }
                    for (int i = 0; i < 100; ++i) {
                        if (i == failAt) throw std::runtime_error("failed");
                        block.reportWork(1.0);
                    }
                });
            } catch (const std::runtime_error &) {
            }
        }
    }
    const std::string whole = "0...10...20...30...40...50...60...70...80...90...100 - done.\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0...10...20...30...40...\n" + whole + "0\n" + whole);
}

// ---- GDAL's threads, cancels and failures -------------------------------

// What a client hears, with the thread it hears it on.
struct Heard {
    float value;
    bool ended, completed, cancelled;
    std::thread::id thread;
    std::string path; // the label path
};

struct Listener {
    std::vector<Heard> heard;
    float cancelAt = 2.0f;
    progress::Status operator()(const progress::Notification &n) {
        heard.push_back({n.value(), n.ended(), n.completed(), n.cancelled(), std::this_thread::get_id(),
                         progress::labelPath().joined()});
        return !n.ended() && n.value() >= cancelAt ? -7 : 0;
    }
    int steps() const {
        int count = 0;
        for (const Heard &h : heard)
            count += h.value > 0.0f && h.value < 1.0f;
        return count;
    }
    float highestBeforeTheEnd() const {
        float highest = 0.0f;
        for (const Heard &h : heard)
            if (h.value < 1.0f) highest = std::max(highest, h.value);
        return highest;
    }
};

// Counts GDAL's calls of the adapter's function and the threads they come
// from; at call `stopAt` it asks the client's callback for a stop, from
// GDAL's thread, as a user interface thread would at any moment.
struct CountingProgress {
    GDALProgressFunc inner;
    void *innerArgument;
    progress::detail::CallbackBase *stopping = nullptr;
    int stopAt = -1;
    std::atomic<int> calls{0};
    std::atomic<int> foreignCalls{0};
    std::thread::id owner = std::this_thread::get_id();
    // GDAL's rises by the client's threshold (0.01) over the highest so far:
    // what a relay that loses nothing shows the client as steps.
    std::mutex mutex;
    double risenTo = 0.0;
    int rises = 0;

    static int CPL_STDCALL call(double complete, const char *message, void *argument) {
        auto *self = static_cast<CountingProgress *>(argument);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (complete < 1.0 && complete - self->risenTo >= 0.01) {
                self->risenTo = complete;
                ++self->rises;
            }
        }
        const int n = self->calls.fetch_add(1) + 1;
        if (std::this_thread::get_id() != self->owner) self->foreignCalls.fetch_add(1);
        if (n == self->stopAt) static_cast<progress::Callback<Listener &> *>(self->stopping)->requestStop();
        return self->inner(complete, message, self->innerArgument);
    }
};

class GdalThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GDALAllRegister();
        source_ = GDALCreate(GDALGetDriverByName("MEM"), "", 2048, 2048, 1, GDT_Byte, nullptr);
        ASSERT_NE(source_, nullptr);
        double transform[6] = {10.0, 0.0005, 0.0, 50.0, 0.0, -0.0005};
        GDALSetGeoTransform(source_, transform);
        GDALSetProjection(source_, SRS_WKT_WGS84_LAT_LONG);
        GDALFillRaster(GDALGetRasterBand(source_, 1), 7.0, 0.0);
    }
    static void TearDownTestSuite() { GDALClose(source_); }
    void SetUp() override {
        directory_ = fs::current_path() / ("gdal-threads-" + std::to_string(getpid()));
        fs::create_directories(directory_);
        CPLErrorReset();
    }
    void TearDown() override { fs::remove_all(directory_); }

    // A warp to a GeoTIFF in Web Mercator, in small chunks, computed on
    // GDAL's worker threads: GDAL calls the progress function there.
    static GDALWarpAppOptions *multithreadedWarp() {
        const char *args[] = {"-of", "GTiff", "-t_srs", "EPSG:3857", "-multi", "-wo", "NUM_THREADS=2",
                              "-wm", "2", nullptr};
        return GDALWarpAppOptionsNew(const_cast<char **>(args), nullptr);
    }

    // The operation: the warp as its whole work, under the label "warping",
    // through run() or by the caller itself with finish(succeeded). Returns
    // the error GDAL left on this thread.
    CPLErrorNum warp(bool throughRun, const std::string &output, CountingProgress &counting) {
        CPLErrorNum error = CPLE_None;
        progress::twoPass([&](progress::TrackerScope &block) {
            if (block.estimateOnly()) {
                block.reportEstimate(1.0);
                return;
            }
            GDALWarpAppOptions *options = multithreadedWarp();
            progress::gdal::BlockProgress reporting{block, 1.0, "warping"};
            reporting.removeOnCancel(output);
            counting.inner = reporting.function();
            counting.innerArgument = reporting.argument();
            GDALWarpAppOptionsSetProgress(options, &CountingProgress::call, &counting);
            GDALDatasetH out = nullptr;
            const auto call = [&] { return GDALWarp(output.c_str(), nullptr, 1, &source_, options, nullptr); };
            try {
                if (throughRun) {
                    out = reporting.run(call);
                } else {
                    out = call();
                    reporting.finish(out != nullptr);
                }
            } catch (...) {
                error = CPLGetLastErrorNo();
                GDALWarpAppOptionsFree(options);
                throw;
            }
            error = CPLGetLastErrorNo();
            GDALWarpAppOptionsFree(options);
            if (out != nullptr) GDALClose(out);
        });
        return error;
    }

    static GDALDatasetH source_;
    fs::path directory_;
};

GDALDatasetH GdalThreads::source_ = nullptr;

// GDAL's worker threads report almost all of a -multi warp. The client
// hears it on the operation's thread only (it was called on GDAL's worker,
// without the operation's labels); through run() it hears it as it goes.
TEST_F(GdalThreads, AMultithreadedWarpReachesTheClientOnItsOwnThread) {
    for (const bool throughRun : {true, false}) {
        SCOPED_TRACE(throughRun ? "through run()" : "called by the caller");
        Listener listener;
        progress::Callback<Listener &> callback{listener};
        CountingProgress counting;
        {
            progress::CallbackScope listening{callback};
            EXPECT_EQ(warp(throughRun, (directory_ / "out.tif").string(), counting), CPLE_None);
        }
        EXPECT_GT(counting.foreignCalls.load(), counting.calls.load() / 2) << "GDAL reported on this thread";
        ASSERT_FALSE(listener.heard.empty());
        for (const Heard &h : listener.heard) {
            EXPECT_EQ(h.thread, std::this_thread::get_id()) << "the client was called on GDAL's thread";
            if (h.value > 0.0f && h.value < 1.0f) {
                EXPECT_EQ(h.path.rfind("warping", 0), 0u) << h.path;
            }
        }
        EXPECT_TRUE(listener.heard.back().completed);
        // GDAL reports a -multi warp per chunk, out of order (0.25, 0.75,
        // 0.5, ...), a few to a few dozen rises, differently from run to
        // run. Through run() every rise reaches the client as it comes (one
        // fewer where GDAL's fraction and the client's part ways by the
        // float rounding); otherwise they wait for GDAL's next report on
        // this thread, or for the end.
        if (throughRun) {
            EXPECT_GE(listener.steps(), counting.rises - 1) << "the warp's progress did not come through as it went";
            EXPECT_GE(counting.rises, 2);
        }
        EXPECT_TRUE(fs::exists(directory_ / "out.tif"));
    }
}

// A cancelled -multi warp: the client's own cancel (through run()) and a
// stop request heard on GDAL's worker (the caller's own call). The end
// tells the client it cancelled, this thread's GDAL error is the user
// interrupt (GDAL raised it on its worker), and the partial output is gone
// (it once stayed, 92 MB of it, for a large warp).
TEST_F(GdalThreads, ACancelledMultithreadedWarpEndsAsCancelledHere) {
    struct Case {
        bool throughRun;
        float cancelAt;
        int stopAt;
        progress::Status status;
    };
    const Case cases[] = {
        // Early, so that the warp is surely running: how often GDAL reports
        // a -multi warp varies from run to run (from ten to hundreds).
        {true, 0.01f, -1, -7},
        {true, 2.0f, 2, progress::kStatusCancelled},
        {false, 2.0f, 2, progress::kStatusCancelled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.throughRun ? "through run()" : "called by the caller") +
                     (c.stopAt > 0 ? ", stop request" : ", client's cancel"));
        const std::string output = (directory_ / "cancelled.tif").string();
        Listener listener;
        listener.cancelAt = c.cancelAt;
        progress::Callback<Listener &> callback{listener};
        CountingProgress counting;
        counting.stopping = &callback;
        counting.stopAt = c.stopAt;
        progress::Status status = 0;
        CPLErrorNum error = CPLE_None;
        if (c.throughRun) testing::internal::CaptureStderr();
        try {
            progress::CallbackScope listening{callback};
            warp(c.throughRun, output, counting);
        } catch (const progress::Error &e) {
            status = e.status();
            error = CPLGetLastErrorNo();
        }
        if (c.throughRun) {
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "GDAL's message was printed";
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error, CPLE_UserInterrupt);
        ASSERT_FALSE(listener.heard.empty());
        EXPECT_TRUE(listener.heard.back().ended);
        EXPECT_FALSE(listener.heard.back().completed);
        if (c.cancelAt < 1.0f) {
            EXPECT_TRUE(listener.heard.back().cancelled) << "the end did not say it was cancelled";
        }
        for (const Heard &h : listener.heard)
            EXPECT_EQ(h.thread, std::this_thread::get_id());
        EXPECT_FALSE(fs::exists(output)) << "the cancelled warp's output was left";
        callback.stopSource().reset();
    }
}

// A cancelled translate leaves nothing behind, whatever the format: the
// output and what its driver wrote beside it. (GDAL itself removes a
// GeoTIFF it was writing, but PNG, HFA, AAIGrid and XYZ outputs stayed.)
TEST_F(GdalThreads, ACancelRemovesTheOutputTheCallCreated) {
    GDALDatasetH small = GDALCreate(GDALGetDriverByName("MEM"), "", 1024, 1024, 1, GDT_Byte, nullptr);
    double transform[6] = {10.0, 0.001, 0.0, 50.0, 0.0, -0.001};
    GDALSetGeoTransform(small, transform);
    GDALSetProjection(small, SRS_WKT_WGS84_LAT_LONG);
    for (const char *format : {"GTiff", "PNG", "HFA", "AAIGrid", "XYZ"}) {
        SCOPED_TRACE(format);
        const std::string output = (directory_ / (std::string("out.") + format)).string();
        Listener listener;
        listener.cancelAt = 0.5f;
        progress::Callback<Listener &> callback{listener};
        progress::Status status = 0;
        try {
            progress::CallbackScope listening{callback};
            progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                const char *args[] = {"-of", format, nullptr};
                GDALTranslateOptions *options = GDALTranslateOptionsNew(const_cast<char **>(args), nullptr);
                progress::gdal::BlockProgress reporting{block, 1.0, "translating"};
                reporting.removeOnCancel(output);
                GDALTranslateOptionsSetProgress(options, reporting.function(), reporting.argument());
                GDALDatasetH out = nullptr;
                try {
                    out = reporting.run([&] { return GDALTranslate(output.c_str(), small, options, nullptr); });
                } catch (...) {
                    GDALTranslateOptionsFree(options);
                    throw;
                }
                GDALTranslateOptionsFree(options);
                if (out != nullptr) GDALClose(out);
            });
        } catch (const progress::Error &e) {
            status = e.status();
        }
        EXPECT_EQ(status, -7);
        EXPECT_TRUE(fs::is_empty(directory_)) << "left: " << fs::directory_iterator(directory_)->path();
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    GDALClose(small);
}

// A GDAL call that fails at its start (no such directory) claims none of
// its share: the client once saw "99 %" before the failure. The failure's
// message is this thread's last error, and through run() it is kept, not
// printed.
TEST_F(GdalThreads, AFailedCallReportsNothingOfItsShare) {
    enum class Ending { run, finishWithTheResult, finishAlone };
    for (const Ending ending : {Ending::run, Ending::finishWithTheResult, Ending::finishAlone}) {
        SCOPED_TRACE(static_cast<int>(ending));
        const std::string output = (directory_ / "no-such-directory" / "out.tif").string();
        Listener listener;
        progress::Callback<Listener &> callback{listener};
        std::vector<progress::gdal::Message> messages;
        CPLErrorNum error = CPLE_None;
        testing::internal::CaptureStderr();
        CPLPushErrorHandler(CPLQuietErrorHandler); // the caller's own call prints through the caller's handler
        {
            progress::CallbackScope listening{callback};
            progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                const char *args[] = {"-of", "GTiff", nullptr};
                GDALTranslateOptions *options = GDALTranslateOptionsNew(const_cast<char **>(args), nullptr);
                progress::gdal::BlockProgress reporting{block, 1.0, "translating"};
                GDALTranslateOptionsSetProgress(options, reporting.function(), reporting.argument());
                const auto call = [&] { return GDALTranslate(output.c_str(), source_, options, nullptr); };
                GDALDatasetH out = nullptr;
                if (ending == Ending::run) {
                    out = reporting.run(call);
                } else {
                    out = call();
                    if (ending == Ending::finishWithTheResult) {
                        reporting.finish(out != nullptr);
                    } else {
                        reporting.finish();
                    }
                }
                GDALTranslateOptionsFree(options);
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(reporting.reported(), 0.0);
                error = CPLGetLastErrorNo();
                messages = reporting.messages();
            });
        }
        CPLPopErrorHandler();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(listener.highestBeforeTheEnd(), 0.0f) << "progress claimed a failed call's share";
        EXPECT_NE(error, CPLE_None);
        if (ending == Ending::run) {
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.front().type, CE_Failure);
            EXPECT_EQ(messages.front().text, CPLGetLastErrorMsg());
        }
    }
}

// Forwards GDAL's reports to the adapter and answers TRUE whatever the
// adapter says: GDAL code that checks its progress function's answer only
// at certain points, so that a cancel comes too late to stop the call.
struct IgnoringTheAnswer {
    GDALProgressFunc inner;
    void *innerArgument;
    static int CPL_STDCALL call(double complete, const char *message, void *argument) {
        auto *self = static_cast<IgnoringTheAnswer *>(argument);
        self->inner(complete, message, self->innerArgument);
        return TRUE;
    }
};

// A GDAL call that completed although the client cancelled during it is no
// failure: the output is written and handed back (it was once thrown past,
// the dataset left open), and the operation succeeds.
TEST_F(GdalThreads, ACancelThatCameTooLateIsNoFailure) {
    for (const bool throughRun : {true, false}) {
        SCOPED_TRACE(throughRun ? "through run()" : "called by the caller");
        const std::string output = (directory_ / "late.tif").string();
        Listener listener;
        listener.cancelAt = 0.5f;
        progress::Callback<Listener &> callback{listener};
        bool written = false;
        {
            progress::CallbackScope listening{callback};
            EXPECT_NO_THROW(progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                const char *args[] = {"-of", "GTiff", nullptr};
                GDALTranslateOptions *options = GDALTranslateOptionsNew(const_cast<char **>(args), nullptr);
                progress::gdal::BlockProgress reporting{block, 1.0, "translating"};
                reporting.removeOnCancel(output);
                IgnoringTheAnswer ignoring{reporting.function(), reporting.argument()};
                GDALTranslateOptionsSetProgress(options, &IgnoringTheAnswer::call, &ignoring);
                const auto call = [&] { return GDALTranslate(output.c_str(), source_, options, nullptr); };
                GDALDatasetH out = nullptr;
                try {
                    if (throughRun) {
                        out = reporting.run(call);
                    } else {
                        out = call();
                        reporting.finish(out != nullptr);
                    }
                } catch (...) {
                    if (out != nullptr) GDALClose(out);
                    GDALTranslateOptionsFree(options);
                    throw;
                }
                GDALTranslateOptionsFree(options);
                EXPECT_TRUE(reporting.cancelled());
                ASSERT_NE(out, nullptr);
                written = true;
                GDALClose(out);
            }));
        }
        EXPECT_TRUE(written);
        EXPECT_TRUE(fs::exists(output));
        fs::remove(output);
    }
}

// run() lets exceptions through once the call's thread has ended: one from
// the call itself, and one from the client's callable (which also stops
// GDAL). Either way the process's error handler is the one it was before.
struct Thrown {
    int which;
};

TEST_F(GdalThreads, RunPassesExceptionsOnAndPutsTheErrorHandlerBack) {
    const CPLErrorHandler before = CPLSetErrorHandler(CPLQuietErrorHandler);
    CPLSetErrorHandler(before);
    for (const int which : {1, 2}) {
        SCOPED_TRACE(which);
        int callsAfterTheThrow = 0;
        progress::Callback thrower{[&](float value) {
            if (which == 2 && value > 0.0f && value < 1.0f) throw Thrown{2};
        }};
        try {
            progress::CallbackScope listening{thrower};
            progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                progress::gdal::BlockProgress reporting{block, 1.0, "calling"};
                reporting.run([&] {
                    for (int i = 1; i <= 100; ++i) {
                        if (which == 1 && i == 50) throw Thrown{1};
                        // As GDAL: a FALSE answer ends the call.
                        if (!reporting.function()(i / 100.0, nullptr, reporting.argument())) return CE_Failure;
                        if (which == 2 && i > 1) ++callsAfterTheThrow;
                    }
                    return CE_None;
                });
            });
            FAIL() << "nothing was thrown";
        } catch (const Thrown &thrown) {
            EXPECT_EQ(thrown.which, which);
        }
        EXPECT_EQ(callsAfterTheThrow, 0) << "GDAL went on after the callable threw";
        const CPLErrorHandler now = CPLSetErrorHandler(CPLQuietErrorHandler);
        CPLSetErrorHandler(now);
        EXPECT_EQ(now, before) << "the error router stayed installed";
    }
}

// Two operations on two threads, each with its own warp through run() at
// the same time: one cancelled, one not. Each client hears its own
// operation on its own thread, and GDAL's messages and last error stay with
// the operation they belong to.
TEST_F(GdalThreads, TwoOperationsAtOnceKeepTheirOwnMessagesAndErrors) {
    struct Outcome {
        progress::Status status = 0;
        CPLErrorNum error = CPLE_None;
        bool heardElsewhere = false;
        bool interruptKept = false;
    };
    Outcome outcomes[2];
    const auto operation = [&](int which) {
        Listener listener;
        listener.cancelAt = which == 0 ? 0.01f : 2.0f;
        progress::Callback<Listener &> callback{listener};
        CountingProgress counting;
        const std::string output = (directory_ / ("two-" + std::to_string(which) + ".tif")).string();
        try {
            progress::CallbackScope listening{callback};
            progress::twoPass([&](progress::TrackerScope &block) {
                if (block.estimateOnly()) {
                    block.reportEstimate(1.0);
                    return;
                }
                GDALWarpAppOptions *options = multithreadedWarp();
                progress::gdal::BlockProgress reporting{block, 1.0, "warping"};
                reporting.removeOnCancel(output);
                GDALWarpAppOptionsSetProgress(options, reporting.function(), reporting.argument());
                GDALDatasetH out = nullptr;
                try {
                    out = reporting.run([&] { return GDALWarp(output.c_str(), nullptr, 1, &source_, options, nullptr); });
                } catch (...) {
                    for (const progress::gdal::Message &m : reporting.messages())
                        outcomes[which].interruptKept |= m.number == CPLE_UserInterrupt;
                    GDALWarpAppOptionsFree(options);
                    throw;
                }
                for (const progress::gdal::Message &m : reporting.messages())
                    outcomes[which].interruptKept |= m.number == CPLE_UserInterrupt;
                GDALWarpAppOptionsFree(options);
                if (out != nullptr) GDALClose(out);
            });
        } catch (const progress::Error &e) {
            outcomes[which].status = e.status();
        }
        outcomes[which].error = CPLGetLastErrorNo();
        for (const Heard &h : listener.heard)
            outcomes[which].heardElsewhere |= h.thread != std::this_thread::get_id();
    };
    std::thread first(operation, 0), second(operation, 1);
    first.join();
    second.join();
    EXPECT_EQ(outcomes[0].status, -7);
    EXPECT_EQ(outcomes[0].error, CPLE_UserInterrupt);
    EXPECT_TRUE(outcomes[0].interruptKept);
    EXPECT_FALSE(fs::exists(directory_ / "two-0.tif"));
    EXPECT_EQ(outcomes[1].status, 0);
    EXPECT_EQ(outcomes[1].error, CPLE_None);
    EXPECT_FALSE(outcomes[1].interruptKept) << "the other operation's interrupt was kept here";
    EXPECT_TRUE(fs::exists(directory_ / "two-1.tif"));
    EXPECT_FALSE(outcomes[0].heardElsewhere || outcomes[1].heardElsewhere);
}

// Per-thread GDAL settings the caller made (credentials, cache sizes, a
// driver's switches) hold inside the call run() makes on its own thread:
// an option read back inside the call, and one GDAL's GTiff driver obeys
// (the byte order it writes). The caller's own options stay as they were,
// and what the call sets stays with the call.
TEST_F(GdalThreads, TheCallSeesTheCallersThreadLocalOptions) {
    const std::string output = (directory_ / "big-endian.tif").string();
    std::string seen = "(not called)";
    std::string headerBytes;
    CPLSetThreadLocalConfigOption("OSTD_TEST_SECRET", "token-42");
    CPLSetThreadLocalConfigOption("GDAL_TIFF_ENDIANNESS", "BIG");
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(2.0);
            return;
        }
        progress::gdal::BlockProgress reading{block, 1.0, "reading an option"};
        reading.run([&] {
            const char *value = CPLGetConfigOption("OSTD_TEST_SECRET", nullptr);
            seen = value != nullptr ? value : "(none)";
            CPLSetThreadLocalConfigOption("OSTD_TEST_SET_INSIDE", "inside");
            return CE_None;
        });
        char of[] = "-of", gtiff[] = "GTiff";
        char *args[] = {of, gtiff, nullptr};
        GDALTranslateOptions *options = GDALTranslateOptionsNew(args, nullptr);
        progress::gdal::BlockProgress translating{block, 1.0, "translating"};
        GDALTranslateOptionsSetProgress(options, translating.function(), translating.argument());
        GDALDatasetH out =
            translating.run([&] { return GDALTranslate(output.c_str(), source_, options, nullptr); });
        GDALTranslateOptionsFree(options);
        ASSERT_NE(out, nullptr) << CPLGetLastErrorMsg();
        GDALClose(out);
    });
    if (std::FILE *file = std::fopen(output.c_str(), "rb")) {
        char bytes[2] = {};
        if (std::fread(bytes, 1, 2, file) == 2) headerBytes.assign(bytes, 2);
        std::fclose(file);
    }
    const char *callers = CPLGetThreadLocalConfigOption("OSTD_TEST_SECRET", nullptr);
    const std::string callersAfter = callers != nullptr ? callers : "(none)";
    CPLSetThreadLocalConfigOption("OSTD_TEST_SECRET", nullptr);
    CPLSetThreadLocalConfigOption("GDAL_TIFF_ENDIANNESS", nullptr);
    EXPECT_EQ(seen, "token-42");
    EXPECT_EQ(headerBytes, "MM") << "the GTiff driver did not see the caller's GDAL_TIFF_ENDIANNESS";
    EXPECT_EQ(callersAfter, "token-42");
    EXPECT_EQ(CPLGetConfigOption("OSTD_TEST_SET_INSIDE", nullptr), nullptr) << "the call's setting came back";
    // Options are the caller's, not the process's: with none set on this
    // thread, the call's thread has none either.
    progress::twoPass([&](progress::TrackerScope &block) {
        if (block.estimateOnly()) {
            block.reportEstimate(1.0);
            return;
        }
        progress::gdal::BlockProgress reading{block, 1.0, "reading an option"};
        reading.run([&] {
            const char *value = CPLGetConfigOption("OSTD_TEST_SECRET", nullptr);
            seen = value != nullptr ? value : "(none)";
            return CE_None;
        });
    });
    EXPECT_EQ(seen, "(none)");
}

} // namespace
