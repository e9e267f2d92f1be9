/*
 * Tests the window layer, which lays each strided window of input rows out as one output row, and
 * the dense layer, which multiplies by W, adds b and applies the activation given as its template
 * argument. Windows are compared with rows written by hand, dense results with torch fixtures, and
 * the two chained with a torch convolution. Forward writes into a view supplied by the caller, so
 * the shape and stride of that view are checked as well as those of the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nn/layers/Feedforward.h"
#include "nn/layers/LayerTestUtil.h"
#include "nn/layers/WindowLayer.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using test::ExpectMatrixNear;
using test::ExpectThrowWithMessage;
using test::LayerFixture;
using test::RunLayer;

// Starts at 1, so no input value can be mistaken for the zeros of the padding.
std::vector<float> Ramp(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = 1.0f + i;
    return v;
}

TEST(WindowLayer, StridedWindowWithPadding) {
    // One feature, window 5, stride 2, padding 2 on both sides: (10 + 2 + 2 - 5) / 2 + 1 = 5 rows.
    // The first window starts two places before the input, the last at in[6], so it runs one place
    // past the end.
    const WindowLayer layer(1, 5, 2, 2, 2);
    std::vector<float> in = Ramp(10);  // in[i] = i + 1
    const auto out = RunLayer(layer, MatView<float>(in.data(), 10, 1));
    ASSERT_EQ(5u, out.view.rows());
    const std::vector<float> first = {0, 0, 1, 2, 3}, last = {7, 8, 9, 10, 0};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(first[j], out(0, j));
        EXPECT_EQ(last[j], out(4, j));
    }
}

TEST(WindowLayer, FeatureMajorColumns) {
    const WindowLayer layer(2, 3, 1, 1, 1);
    EXPECT_EQ(6, layer.size);
    std::vector<float> in = {1, 2, 3, 4};  // rows (1, 2) and (3, 4)
    const auto out = RunLayer(layer, MatView<float>(in.data(), 2, 2));
    ASSERT_EQ(2u, out.view.rows());
    // All window positions of feature 0 come before those of feature 1. Weights of a following
    // dense layer depend on this order.
    const std::vector<float> row0 = {0, 1, 3, 0, 2, 4}, row1 = {1, 3, 0, 2, 4, 0};
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(row0[j], out(0, j));
        EXPECT_EQ(row1[j], out(1, j));
    }
}

TEST(WindowLayer, OutputLengthAtTheEdges) {
    const WindowLayer layer(1, 5, 3, 0, 0);
    EXPECT_EQ(1, layer.OutputLength(5));
    EXPECT_EQ(1, layer.OutputLength(3));  // short by 2 < stride: one partial window
    EXPECT_EQ(0, layer.OutputLength(2));  // -3 / 3 + 1
    EXPECT_EQ(0, layer.OutputLength(1));  // -4 / 3 truncates toward zero to -1
    // The length is not clamped at zero: (2 - 9) / 2 truncates to -3, and adding 1 gives -2.
    // Callers must be ready for negative values.
    EXPECT_EQ(-2, WindowLayer(1, 9, 2, 0, 0).OutputLength(2));

    std::vector<float> in = {1, 2, 3};
    const auto out = RunLayer(layer, MatView<float>(in.data(), 3, 1));
    // The places of a partial window beyond the input are filled with zeros.
    const std::vector<float> row = {1, 2, 3, 0, 0};
    for (int j = 0; j < 5; ++j) EXPECT_EQ(row[j], out(0, j));

    // Nothing to write: the output stays as it was.
    std::vector<float> none = {1, 2};
    float sentinel = 7.0f;
    // The view has no rows but points at the sentinel, so a write to its first element would show.
    MatView<float> empty(&sentinel, 0, 5, 8, 1);
    WindowLayer(1, 5, 3, 0, 0).Forward(MatView<float>(none.data(), 2, 1), empty, nullptr);
    EXPECT_EQ(7.0f, sentinel);
}

TEST(WindowLayer, RefusesShapesItCannotRun) {
    EXPECT_THROW(WindowLayer(1, 5, 0, 0, 0), std::runtime_error);
    EXPECT_THROW(WindowLayer(1, 0, 1, 0, 0), std::runtime_error);
    const WindowLayer layer(2, 3, 1, 1, 1);
    std::vector<float> in(6), out(8);
    // Two input rows with padding 1 on both sides need (2 + 2 - 3) / 1 + 1 = 2 output rows, and
    // this view has one.
    MatView<float> tooFew(out.data(), 1, 6, 8, 1);
    EXPECT_THROW(layer.Forward(MatView<float>(in.data(), 2, 2), tooFew, nullptr), std::runtime_error);
    MatView<float> outOk(out.data(), 1, 6, 8, 1);
    EXPECT_THROW(layer.Forward(MatView<float>(in.data(), 2, 3), outOk, nullptr), std::runtime_error);
}

// A convolution is a window layer followed by a dense layer.
TEST(Feedforward, ConvolutionMatchesTorchConv1d) {
    LayerFixture fx("conv_tanh");
    // The first five shape entries are the window layer's arguments in order. The sixth is the
    // number of dense outputs.
    const WindowLayer window(fx.Int("shape", 0), fx.Int("shape", 1), fx.Int("shape", 2), fx.Int("shape", 3),
                             fx.Int("shape", 4));
    const Feedforward<v_tanh> dense(window.size, fx.Int("shape", 5), fx.Mat("W"), fx.Vec("b"));
    const auto windows = RunLayer(window, fx.Mat("in"));
    const auto out = RunLayer(dense, windows.view);
    ExpectMatrixNear(fx.Mat("out"), out.view);
}

// W has one row per input and one column per output, so its shape gives the layer's sizes. The
// activation is a compile-time argument, hence a template.
template <void (*Act)(float*, int)>
void ExpectDenseMatches(LayerFixture& fx, const std::string& expected) {
    const MatView<float> W = fx.Mat("W");
    const Feedforward<Act> layer(static_cast<int>(W.rows()), static_cast<int>(W.cols()), W, fx.Vec("b"));
    SCOPED_TRACE(expected);
    ExpectMatrixNear(fx.Mat(expected), RunLayer(layer, fx.Mat("in")).view);
}

TEST(Feedforward, EveryActivationMatchesTorch) {
    LayerFixture fx("dense");
    ExpectDenseMatches<v_identity>(fx, "identity");
    ExpectDenseMatches<v_tanh>(fx, "tanh");
    ExpectDenseMatches<v_sigmoid>(fx, "sigmoid");
    ExpectDenseMatches<v_relu>(fx, "relu");
    ExpectDenseMatches<v_elu>(fx, "elu");
}

TEST(Feedforward, StorageAndShapeChecks) {
    LayerFixture fx("dense");  // 7 inputs, 33 outputs
    const Feedforward<v_identity> layer(7, 33, fx.Mat("W"), fx.Vec("b"));
    // The layer keeps W in padded rows of its own: 33 columns lie 64 floats apart. The loop checks
    // that the padding of the last row, index 6, is zero.
    EXPECT_EQ(64, layer.W.row_stride());
    for (int c = 33; c < 64; ++c) EXPECT_EQ(0.0f, layer.W.data()[6 * 64 + c]);

    ExpectThrowWithMessage<std::runtime_error>([&] { Feedforward<v_tanh>(7, 32, fx.Mat("W"), fx.Vec("b")); },
                                               "MatView sizes don't match.");

    std::vector<float> in(5 * 6), out(5 * 40);
    MatView<float> outView(out.data(), 5, 33, 40, 1);
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.Forward(MatView<float>(in.data(), 5, 6), outView, nullptr); },
        "Size mismatch error in matrixMultiply() function.");
    std::vector<float> in7(5 * 7);
    // With column stride 2 a row spans 65 floats and fits the buffer, so the stride alone is the
    // reason for the refusal. The message comes from adding the bias.
    MatView<float> stridedOut(out.data(), 1, 33, 80, 2);
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.Forward(MatView<float>(in7.data(), 1, 7), stridedOut, nullptr); },
        "Non-unit stride used in elementAdd() function.");
}

}  // namespace
}  // namespace BasecallCore
