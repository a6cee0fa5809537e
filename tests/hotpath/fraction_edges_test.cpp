// The fraction a work report sends at the edges of its range: the cap, just
// below it, beyond it on the negative side, float overflow, NaN, and totals
// that give no fraction at all. Values are compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "ostd_progress.h"

namespace {

std::vector<std::uint32_t> g_sent;

int32_t OSTD_CALL recordBits(ostd_progress *progress) {
    g_sent.push_back(std::bit_cast<std::uint32_t>(progress->value));
    return 0;
}

struct FractionCase {
    const char *name;
    double estimate;
    double work;
    std::vector<float> sentAfterStart; // by the estimate report, then by the work report
};

constexpr float kCap = 0.9999f;
const double kCapWide = static_cast<double>(kCap);
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOverflowBound = -0x1.ffffffp127; // rounds to -inf as a float
const float kNegInf = -std::numeric_limits<float>::infinity();

// Test names and failure messages show the case by its name.
void PrintTo(const FractionCase &c, std::ostream *os) { *os << c.name; }

class FractionEdges : public ::testing::TestWithParam<FractionCase> {};

TEST_P(FractionEdges, SendsTheRoundedCappedFraction) {
    const FractionCase &c = GetParam();
    g_sent.clear();
    ostd_progressCallback callback;
    ostd_progressCallback_construct(&callback);
    callback.function = recordBits;
    ostd_progressCallbackBlock client;
    ASSERT_EQ(ostd_progressCallbackBlock_constructEnter(&client, &callback), 0);
    ostd_progressTrackerBlock block;
    ASSERT_EQ(ostd_progressTrackerBlock_constructEnter(&block, 1.0, nullptr), 0);
    ostd_progressTrackerBlock_reportEstimate(&block, c.estimate);
    ostd_progressTrackerBlock_reportWork(&block, c.work);
    ostd_progressTrackerBlock_destruct(&block);
    ostd_progressCallbackBlock_destruct(&client);

    std::vector<std::uint32_t> expected{std::bit_cast<std::uint32_t>(0.0f)};
    for (float value : c.sentAfterStart)
        expected.push_back(std::bit_cast<std::uint32_t>(value));
    expected.push_back(std::bit_cast<std::uint32_t>(1.0f));
    EXPECT_EQ(g_sent, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Report, FractionEdges,
    ::testing::Values(
        FractionCase{"Half", 1.0, 0.5, {0.5f}}, FractionCase{"ExactlyTheCap", 1.0, kCapWide, {kCap}},
        FractionCase{"JustBelowTheCapRoundsToIt", 1.0, std::nextafter(kCapWide, 0.0), {kCap}},
        FractionCase{"AboveTheCap", 1.0, 0.99995, {kCap}}, FractionCase{"WorkBeyondTheEstimate", 1.0, 5.0, {kCap}},
        FractionCase{"InfiniteWork", 1.0, kInf, {kCap}}, FractionCase{"NegativeInsideTheCap", 1.0, -0.5, {-0.5f}},
        FractionCase{"NegativeBeyondTheCapIsNotCapped", 1.0, -0.99995, {static_cast<float>(-0.99995)}},
        FractionCase{"MostNegativeFiniteFloat", 1.0, -0x1.fffffep127, {-0x1.fffffep127f}},
        FractionCase{"NegativeOverflowBound", 1.0, kOverflowBound, {kNegInf}},
        FractionCase{"NegativeOverflow", 1.0, -1e300, {kNegInf}}, FractionCase{"NaNWorkSendsNothing", 1.0, kNaN, {}},
        FractionCase{"ZeroEstimate", 0.0, 0.5, {kCap}}, FractionCase{"NegativeEstimate", -2.0, 0.5, {kCap}},
        FractionCase{"NaNEstimate", kNaN, 0.5, {kCap}}),
    [](const ::testing::TestParamInfo<FractionCase> &info) { return std::string(info.param.name); });

} // namespace
