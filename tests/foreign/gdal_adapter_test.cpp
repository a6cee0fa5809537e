// SPDX-License-Identifier: MIT
// GDAL's progress functions against the library, both ways, with real GDAL
// calls: a translate of a generated 32 MiB raster to a GeoTIFF on disk, a
// small warp (whose progress carries a message), and GDAL's own terminal
// progress as the client's callback.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <gdal_utils.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "labelled_client.hpp"
#include "ostd_progress_gdal.hpp"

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

} // namespace
