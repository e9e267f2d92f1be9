/*
 * Checks the two output layers, softmax and the two-state global normalisation, which both start
 * from a weighted sum plus bias. Fixtures give the general parity, while small hand-made weights
 * push the sums to values where the exponential or tanh saturates. Setting weights to zero or to
 * plus and minus one makes those sums exact and the expected output easy to derive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/layers/GlobalNormTwoState.h"
#include "nn/layers/LayerTestUtil.h"
#include "nn/layers/Softmax.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using test::ExpectMatrixNear;
using test::ExpectThrowWithMessage;
using test::LayerFixture;
using test::RunLayer;

TEST(Softmax, MatchesReferenceIncludingARowBeyondExpOverflow) {
    LayerFixture fx("softmax");
    const MatView<float> W = fx.Mat("W");
    const Softmax layer(static_cast<int>(W.rows()), static_cast<int>(W.cols()), W, fx.Vec("b"));
    const auto out = RunLayer(layer, fx.Mat("in"));
    ExpectMatrixNear(fx.Mat("out"), out.view);
    for (std::uint64_t r = 0; r < out.view.rows(); ++r)
        for (std::uint64_t c = 0; c < out.view.cols(); ++c) EXPECT_TRUE(std::isfinite(out(r, c)));
}

TEST(Softmax, RowsOfEqualValues) {
    // Bias only (zero weights): z = b.
    std::vector<float> w(2 * 3, 0.0f), in = {1.0f, -2.0f};
    // Equal inputs must give 1/3 each at any level. In float, exp(95) overflows to infinity and
    // exp(-200) underflows to zero, so exponentiating the raw values would end in NaN; the row has
    // to be shifted first.
    for (float z : {0.0f, -200.0f, 95.0f}) {
        std::vector<float> b(3, z);
        const Softmax layer(2, 3, MatView<float>(w.data(), 2, 3), VecView<float>(b));
        const auto out = RunLayer(layer, MatView<float>(in.data(), 1, 2));
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(1.0f / 3.0f, out(0, c)) << "z = " << z;
    }
    std::vector<float> b2(2, 0.0f), w2(2 * 2, 0.0f);
    const Softmax two(2, 2, MatView<float>(w2.data(), 2, 2), VecView<float>(b2));
    const auto out = RunLayer(two, MatView<float>(in.data(), 1, 2));
    EXPECT_FLOAT_EQ(0.5f, out(0, 0));
    EXPECT_FLOAT_EQ(0.5f, out(0, 1));
}

TEST(Softmax, SingleColumnIsCertain) {
    std::vector<float> w(2, 0.0f), b(1, 0.0f), in(2, 1.0f), out(4, 0.0f);
    const Softmax layer(2, 1, MatView<float>(w.data(), 2, 1), VecView<float>(b));
    MatView<float> view(out.data(), 1, 1, 8, 1);
    // Called directly rather than through RunLayer in order to pass a null workspace, which this
    // layer must accept.
    EXPECT_NO_THROW(layer.Forward(MatView<float>(in.data(), 1, 2), view, nullptr));
    EXPECT_FLOAT_EQ(1.0f, out[0]);
}

TEST(GlobalNormTwoState, MatchesTorchWithLinearModColumns) {
    LayerFixture fx("global_norm");
    const int size = fx.Int("shape", 0);
    const int mods = fx.Int("shape", 1);
    const MatView<float> W = fx.Mat("W");
    // The fixture's shape array holds the output size, the number of linear columns and the scale
    // factor. The factor is read with Value because Int would cut off its fraction.
    const GlobalNormTwoState layer(static_cast<int>(W.rows()), size, W, fx.Vec("b"), fx.Value("shape", 2),
                                   mods);
    EXPECT_EQ(size - mods, layer.tanhColumns);
    EXPECT_FLOAT_EQ(5.0f * fx.Value("shape", 2), layer.scale);
    ExpectMatrixNear(fx.Mat("out"), RunLayer(layer, fx.Mat("in")).view);
}

TEST(GlobalNormTwoState, SquashedColumnsStayWithinScale) {
    std::vector<float> w(42, 0.0f), b(42, 0.0f), in = {100.0f};
    // With input 100, even columns sum to -100 and odd ones to 100, before the bias moves column 0
    // back to 0.
    for (int c = 0; c < 42; ++c) w[c] = c % 2 ? 1.0f : -1.0f;
    b[0] = 100.0f;  // z of column 0 is exactly 0
    const GlobalNormTwoState layer(1, 42, MatView<float>(w.data(), 1, 42), VecView<float>(b), 1.0f, 2);
    EXPECT_EQ(40, layer.tanhColumns);
    const auto out = RunLayer(layer, MatView<float>(in.data(), 1, 1));
    EXPECT_EQ(0.0f, out(0, 0));
    for (int c = 1; c < 40; ++c) {
        // tanh(±100) rounds to ±1 in float, so the scale of 5 * 1 is the bound and may be reached
        // exactly.
        EXPECT_LE(std::fabs(out(0, c)), 5.0f);
        EXPECT_GT(std::fabs(out(0, c)), 4.9f);
    }
    // The last two columns bypass both tanh and scale, so the raw sums come through.
    EXPECT_EQ(-100.0f, out(0, 40));
    EXPECT_EQ(100.0f, out(0, 41));
}

TEST(GlobalNormTwoState, RefusesMoreModColumnsThanOutputs) {
    std::vector<float> w(4, 0.0f), b(4, 0.0f);
    // Five linear columns out of four would leave -1 squashed ones, and a negative count is
    // refused as well.
    EXPECT_THROW(GlobalNormTwoState(1, 4, MatView<float>(w.data(), 1, 4), VecView<float>(b), 1.0f, 5),
                 std::runtime_error);
    EXPECT_THROW(GlobalNormTwoState(1, 4, MatView<float>(w.data(), 1, 4), VecView<float>(b), 1.0f, -1),
                 std::runtime_error);
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { GlobalNormTwoState(2, 4, MatView<float>(w.data(), 1, 4), VecView<float>(b), 1.0f, 0); },
        "MatView sizes don't match.");
}

}  // namespace
}  // namespace BasecallCore
