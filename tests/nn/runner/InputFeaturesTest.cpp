/*
 * Checks how raw samples and event columns become the rows of a network's input matrix. Raw chunks
 * are centred on their median and scaled by their MAD, and event columns go through studentise,
 * with expected values either written out or computed in double by a reference helper. The
 * functions are first called directly on caller-owned buffers, then through runners without
 * layers, whose output is the feature matrix itself. Buffers are prefilled with values the results
 * should not contain, so a cell left unwritten fails its comparison.
 */
#include "nn/runner/InputFeatures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nn/runner/NNRunnerCblas.h"

namespace {

using BasecallCore::computeFeaturesEvents;
using BasecallCore::computeFeaturesRaw;
using BasecallCore::FeatureFunction;
using BasecallCore::NNCallerCblas;
using BasecallCore::NNRunnerCblas;
using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using ::testing::HasSubstr;

// Population standardisation in double, the reference for studentise.
std::vector<double> Standardised(const std::vector<double>& x, bool centre) {
    // The variance divides by n, not n - 1. For {1, 2, 3, 4} the mean is 2.5 and the variance 5 /
    // 4, so sd is about 1.118 and the first value becomes about -1.342 when centred, or 0.894 when
    // only scaled.
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double var = 0.0;
    for (double v : x) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / static_cast<double>(x.size()));
    // Equal values have no spread, so they keep scale 1 instead of dividing by zero; centring then
    // turns them into zeros.
    const double scale = sd < 1e-30 ? 1.0 : 1.0 / sd;
    std::vector<double> out;
    for (double v : x) out.push_back((v - (centre ? mean : 0.0)) * scale);
    return out;
}

std::vector<float> RawFeatures(const std::vector<float>& samples) {
    // The -1 fill makes an unwritten row visible: a chunk of equal values, for instance, must come
    // out as 0. The matrix has one row per sample and a single column.
    std::vector<float> input(samples.size(), -1.0f);
    computeFeaturesRaw(VecView<const float>(samples), MatView<float>(input.data(), input.size(), 1));
    return input;
}

TEST(RawFeatures, MedianAndMadNormalisation) {
    struct Case {
        std::vector<float> samples;
        float median;
        float scale;
    };
    // The rank n / 2 rule holds for the deviations too. For {4, 1, 3, 2} the median is 3, the
    // deviations are 1, 2, 0, 1, and the sorted value at rank 2 gives MAD 1. For {5, 5, 5, 9} more
    // than half the deviations are 0, so the 9 comes out as plain 4.
    const std::vector<Case> cases = {
        // Deviations 2, 1, 0, 1, 97: MAD 1.
        {{1, 2, 3, 4, 100}, 3.0f, 1.0f / 1.4826f},
        // Even count: the upper middle value (rank n / 2) is the median.
        {{4, 1, 3, 2}, 3.0f, 1.0f / 1.4826f},
        // MAD 0: the chunk is only centred.
        {{7, 7, 7, 7}, 7.0f, 1.0f},
        {{5, 5, 5, 9}, 5.0f, 1.0f},
        {{-2.5f}, -2.5f, 1.0f},
    };
    for (const Case& c : cases) {
        const std::vector<float> out = RawFeatures(c.samples);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_FLOAT_EQ(out[i], (c.samples[i] - c.median) * c.scale) << "sample " << i;
        }
    }
}

TEST(RawFeatures, NanSamplesDoNotUpsetTheSelection) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN compares false with everything, which breaks the strict weak ordering that standard
    // selection algorithms require. Of the 34 NaNs placed at multiples of 3, the second loop
    // overwrites five (15, 36, 57, 78, 99), leaving 29 mixed with ones and distinct larger values.
    // The test is about the call returning; the values are not compared.
    std::vector<float> samples(101, 1.0f);
    for (std::size_t i = 0; i < samples.size(); i += 3) samples[i] = nan;
    for (std::size_t i = 1; i < samples.size(); i += 7) samples[i] = static_cast<float>(i);
    const std::vector<float> out = RawFeatures(samples);
    EXPECT_EQ(out.size(), samples.size());
}

TEST(RawFeatures, RefusesInputThatCannotHoldTheSamples) {
    const std::vector<float> samples = {1, 2, 3};
    // Two rows for three samples: the shape has to be refused before a third value could be
    // written past the buffer.
    std::vector<float> input(2);
    EXPECT_THROW(computeFeaturesRaw(VecView<const float>(samples), MatView<float>(input.data(), 2, 1)),
                 std::runtime_error);

    ::testing::internal::CaptureStderr();
    // The shape matches here, so only the null pointer can cause the refusal. The error is both
    // printed to stderr and passed on to the caller, which is why capturing starts before the
    // call.
    try {
        computeFeaturesRaw(VecView<const float>(samples), MatView<float>(nullptr, 3, 1));
        FAIL() << "a null input matrix was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot view nullptr with size > 0");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Exception raised during computeFeaturesRaw: Cannot view nullptr with size > 0\n");
}

TEST(RawFeatures, RunnerCopiesSamplesUnchangedWithoutNormalisation) {
    // Without layers the network output is its input matrix.
    auto network = std::make_shared<NNCallerCblas>();
    network->featureFunction = FeatureFunction::Raw;
    NNRunnerCblas runner(network, 2);
    const std::vector<float> samples = {1.5f, -3.0f, 1e6f, 0.25f, 8.0f};

    // With the flag off the samples must come through bit for bit, hence EXPECT_EQ on floats, and
    // the outlier 1e6 must not affect its neighbours.
    runner.normaliseRaw = false;
    MatView<float> out = runner.RunNetworkRaw(VecView<const float>(samples));
    ASSERT_EQ(out.rows(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(out(i, 0), samples[i]);

    // Sorted, the samples are -3, 0.25, 1.5, 8, 1e6, so the median is 1.5. The deviations sort to
    // 0, 1.25, 4.5, 6.5 and 999998.5, giving MAD 4.5, and 8 becomes 6.5 / 6.6717, about 0.974.
    runner.normaliseRaw = true;
    out = runner.RunNetworkRaw(VecView<const float>(samples));
    EXPECT_FLOAT_EQ(out(0, 0), 0.0f);  // 1.5 is the median
    EXPECT_FLOAT_EQ(out(4, 0), (8.0f - 1.5f) / (1.4826f * 4.5f));

    // An empty chunk is not an error: the result is a view with no rows and a null pointer.
    out = runner.RunNetworkRaw(VecView<const float>());
    EXPECT_EQ(out.rows(), 0u);
    EXPECT_EQ(out.data(), nullptr);
}

TEST(Studentise, CentresAndScalesOverTheWindow) {
    const std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> out(4);

    // The two floats are the window's start and end as fractions of the length, so 0 to 1 takes
    // the statistics from all four values.
    BasecallCore::studentise(true, 0.0f, 1.0f, VecView<const float>(x), VecView<float>(out));
    const std::vector<double> centred = Standardised({1, 2, 3, 4}, true);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], centred[i], 1e-6);

    // Without centring the mean still enters the standard deviation, but is not subtracted from
    // the values.
    BasecallCore::studentise(false, 0.0f, 1.0f, VecView<const float>(x), VecView<float>(out));
    const std::vector<double> scaled = Standardised({1, 2, 3, 4}, false);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[i], scaled[i], 1e-6);

    // Window [2, 4) of (0, 0, 2, 4): mean 3, sd 1, applied to every value.
    const std::vector<float> y = {0, 0, 2, 4};
    // 0.5 of 4 values starts the window at index 2. Mean and sd are whole numbers, so the results
    // can be compared exactly.
    BasecallCore::studentise(true, 0.5f, 1.0f, VecView<const float>(y), VecView<float>(out));
    EXPECT_THAT(out, ::testing::ElementsAre(-3.0f, -3.0f, -1.0f, 1.0f));

    // Equal values: scale 1, and centring leaves zeros; in place.
    std::vector<float> flat = {5, 5, 5};
    // Input and output are the same buffer, so the statistics must be complete before the first
    // value is overwritten.
    BasecallCore::studentise(true, 0.0f, 1.0f, VecView<const float>(flat), VecView<float>(flat));
    EXPECT_THAT(flat, ::testing::ElementsAre(0.0f, 0.0f, 0.0f));
}

TEST(Studentise, RefusesWindowsOutsideTheValues) {
    const std::vector<float> x = {1, 2, 3, 4};
    std::vector<float> out(4);
    // One end above 1, one start below 0 and one NaN start. A NaN answers false to both "below 0"
    // and "above 1", so a range check built from those two tests alone would let it through.
    for (const auto& [start, end] :
         std::vector<std::pair<float, float>>{{0.0f, 1.5f}, {-0.5f, 1.0f}, {std::nanf(""), 1.0f}}) {
        EXPECT_THROW(BasecallCore::studentise(true, start, end, VecView<const float>(x), VecView<float>(out)),
                     std::runtime_error)
            << start << " .. " << end;
    }
}

class EventFeatures : public ::testing::Test {
protected:
    EventFeatures() {
        // Three offsets with four features each give the 12 columns that Run allocates. The
        // offsets must stay within windowBefore and windowAfter.
        network.eventWindow = {-1, 0, 1};
        network.windowBefore = 1;
        network.windowAfter = 1;
    }

    std::vector<float> Run(const std::vector<float>& mean, const std::vector<float>& stdv,
                           const std::vector<float>& dwell) {
        // Cells for events outside the read must be written as 0, and the -7 fill exposes those
        // that are skipped. The row count comes from mean alone, so a shorter stdv or dwell
        // reaches the function as a mismatch.
        std::vector<float> input(mean.size() * 12, -7.0f);
        computeFeaturesEvents(network, VecView<const float>(mean), VecView<const float>(stdv),
                              VecView<const float>(dwell), MatView<float>(input.data(), mean.size(), 12),
                              0.0f, 1.0f);
        return input;
    }

    NNCallerCblas network;
};

TEST_F(EventFeatures, SingleEventGivesZeroRow) {
    network.featureFunction = FeatureFunction::Studentise;
    // One value has no spread, so each column is centred to 0 with scale 1. There is no next event
    // to step to, and both neighbours are padding.
    const std::vector<float> row = Run({80.0f}, {2.0f}, {0.01f});
    EXPECT_THAT(row, ::testing::Each(0.0f));
}

TEST_F(EventFeatures, ColumnsAndWindowLayout) {
    const std::vector<float> mean = {1, 4, 2};
    const std::vector<float> stdv = {1, 1, 4};
    const std::vector<float> dwell = {0.5f, 0.25f, 0.75f};
    const std::vector<double> m = Standardised({1, 4, 2}, true);
    const std::vector<double> s = Standardised({1, 1, 4}, true);
    const std::vector<double> d = Standardised({0.5, 0.25, 0.75}, true);

    struct Kind {
        FeatureFunction function;
        std::vector<double> step;
    };
    // The two kinds differ in direction as well as scaling. Studentise takes the absolute step to
    // the next event, so the last is 0: |4 - 1|, |2 - 4|, 0. None takes the signed step from the
    // previous event, so the first is 0.
    const std::vector<Kind> kinds = {
        // Absolute raw steps 3, 2, 0, centred and scaled.
        {FeatureFunction::Studentise, Standardised({3, 2, 0}, true)},
        // Differences of the standardised means, only scaled.
        {FeatureFunction::None, Standardised({0, m[1] - m[0], m[2] - m[1]}, false)},
    };
    for (const Kind& kind : kinds) {
        network.featureFunction = kind.function;
        const std::vector<float> in = Run(mean, stdv, dwell);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Row 0 with j = 0 gives event -1, which must be zeros. Row 2 with j = 1 gives
                // event 2, stored at cells 28 to 31.
                const int e = i + j - 1;  // the event at window offset j - 1
                const bool inside = e >= 0 && e < 3;
                const float* f = &in[static_cast<std::size_t>(i) * 12 + 4 * j];
                EXPECT_NEAR(f[0], inside ? m[e] : 0.0, 1e-5) << i << "," << j;
                EXPECT_NEAR(f[1], inside ? s[e] : 0.0, 1e-5) << i << "," << j;
                EXPECT_NEAR(f[2], inside ? d[e] : 0.0, 1e-5) << i << "," << j;
                EXPECT_NEAR(f[3], inside ? kind.step[e] : 0.0, 1e-5) << i << "," << j;
            }
        }
    }
}

TEST(EventFeaturesThroughRunner, StandardiseOverTheRunnersWindow) {
    // Without layers the network output is the feature matrix itself.
    auto network = std::make_shared<NNCallerCblas>();
    network->featureFunction = FeatureFunction::Studentise;
    network->eventWindow = {0};
    NNRunnerCblas runner(network, 1);
    // A quarter to three quarters of four events is the index range [1, 3).
    runner.SetStudentiseWindow(0.25f, 0.75f);
    const std::vector<float> mean = {0, 2, 4, 10};
    const std::vector<float> same = {3, 3, 3, 3};
    const MatView<float> out = runner.RunNetworkEvents(VecView<const float>(mean), VecView<const float>(same),
                                                       VecView<const float>(same));
    ASSERT_EQ(out.rows(), 4u);
    ASSERT_EQ(out.cols(), 4u);
    // The returned view points into the runner's own results; it is not a separate copy.
    EXPECT_EQ(out.data(), runner.results.posterior.data());
    // Means: window {2, 4}, mean 3, sd 1. Steps 2, 2, 6, 0: window {2, 6},
    // mean 4, sd 2. Constant columns become 0.
    const float expected[4][4] = {{-3, 0, 0, -1}, {-1, 0, 0, -1}, {1, 0, 0, 1}, {7, 0, 0, -2}};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out(i, c), expected[i][c]) << i << "," << c;
    }
}

TEST_F(EventFeatures, RefusesInconsistentShapes) {
    network.featureFunction = FeatureFunction::Studentise;
    // Columns of different lengths.
    EXPECT_THROW(Run({1, 2}, {1}, {1, 2}), std::runtime_error);
    // An offset beyond the context the network declares.
    network.eventWindow = {-2, 0, 1};
    // The fixture declares one event of context before the current one, so offset -2 reaches too
    // far although the columns now agree in length.
    try {
        Run({1, 2}, {1, 2}, {1, 2});
        FAIL() << "offset -2 with one event of context was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Event window offset -2"));
    }
}

}  // namespace
