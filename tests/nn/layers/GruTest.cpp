/*
 * Checks the GRU layer against stored references and against properties that need no reference.
 * Parameters come as three gates, reset, update and candidate, either from a fixture or from the
 * zero helper, and the constructor's flags choose direction, candidate form and residual addition.
 * Most tests run through RunLayer, whose NaN-filled workspace exposes reads before writes. The
 * failure and zero-row tests call Forward directly, because they need outputs or workspaces that
 * RunLayer would not build.
 */
#include "nn/layers/Gru.h"

#include <gtest/gtest.h>

#include <vector>

#include "nn/layers/LayerTestUtil.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using test::ExpectMatrixNear;
using test::ExpectThrowWithMessage;
using test::LayerFixture;
using test::RunLayer;

TEST(Gru, MatchesTorchAndNumpyReferences) {
    const struct {
        const char* fixture;
        const char* expected;
        bool reverse;
        bool gruMod;
        bool residual;
    } cases[] = {
        {"gru_mod", "out", false, true, false},         // torch GRU, zero recurrent candidate bias
        {"gru_mod", "out_reverse", true, true, false},  // torch on the flipped input
        {"gru_plain", "out", false, false, false},      // numpy: (r * h) . U_n
        {"gru_residual", "out", false, true, true},     // torch output + input
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.expected);
        LayerFixture fx(c.fixture);
        const Gru layer(fx.Int("shape", 0), fx.Int("shape", 1), fx.Gru("p"), c.reverse, c.gruMod, c.residual);
        ExpectMatrixNear(fx.Mat(c.expected), RunLayer(layer, fx.Mat("in")).view);
    }
}

// Builds three gates whose views all overlap in one zero buffer, which works because every value
// is the same. The buffer holds max(insize, size) * size floats, enough for the larger of the two
// matrices: 4 x 3 needs 12, which also covers the 3 x 3 one. The caller owns the buffer and must
// keep it alive and unresized while the views are in use.
GruParams ZeroParams(std::vector<float>& zeros, int insize, int size) {
    zeros.assign(static_cast<std::size_t>(std::max(insize, size)) * size, 0.0f);
    GruParams params;
    for (GateParams& gate : params) {
        gate.iW = MatView<float>(zeros.data(), insize, size);
        gate.sW = MatView<float>(zeros.data(), size, size);
        gate.b = VecView<float>(zeros.data(), size, 1);
    }
    return params;
}

TEST(Gru, StorageLayoutOfTheGateBlocks) {
    // Distinct values per gate: 1 reset, 2 update, 3 candidate.
    for (int S : {4, 5}) {
        std::vector<float> values[3];
        GruParams params;
        for (int k = 0; k < 3; ++k) {
            // One block per gate holds the 3 x S input weights, then the S x S recurrent weights,
            // then S biases; the offsets below follow that order.
            values[k].assign(3 * S + S * S + S, static_cast<float>(k + 1));
            params[k].iW = MatView<float>(values[k].data(), 3, S);
            params[k].sW = MatView<float>(values[k].data() + 3 * S, S, S);
            params[k].b = VecView<float>(values[k].data() + 3 * S + S * S, S, 1);
        }
        const Gru layer(3, S, params, false, true, false);
        // Reset and update columns lie together, and the candidate starts at G. For S = 4 the two
        // gates fill 8 columns exactly; for S = 5 they need 10 and the candidate starts at 16.
        const int G = S == 4 ? 8 : 16;
        EXPECT_EQ(G, layer.gateWidth);
        EXPECT_EQ(static_cast<std::uint64_t>(G + S), layer.iW.cols());
        EXPECT_EQ(32, layer.iW.row_stride());
        EXPECT_EQ(static_cast<std::uint64_t>(G + S), layer.b.size());
        for (int c = 0; c < 32; ++c) {
            // For S = 5, columns 0-4 are reset, 5-9 update, 10-15 zero padding, 16-20 candidate
            // and 21-31 zero padding. The last input row is read through the raw pointer, since
            // the padding lies outside the view.
            const float expected = c < S ? 1.0f : c < 2 * S ? 2.0f : c < G ? 0.0f : c < G + S ? 3.0f : 0.0f;
            EXPECT_EQ(expected, layer.iW.data()[2 * 32 + c]) << "S " << S << " column " << c;
            if (c < G + S) {
                EXPECT_EQ(expected, layer.b[c]) << "S " << S << " bias " << c;
            }
        }
        // The recurrent weights are split in two: sW holds reset and update, sW2 the candidate
        // alone.
        EXPECT_EQ(2.0f, layer.sW(S - 1, 2 * S - 1));
        EXPECT_EQ(3.0f, layer.sW2(S - 1, S - 1));
        EXPECT_EQ(0.0f, layer.sW2.data()[S]);  // padding after the first row
    }
}

TEST(Gru, ZeroParametersGiveZeroOrTheInput) {
    std::vector<float> zeros;
    std::vector<float> in = {1, 2, 3, 4, 5, 6};
    const Gru plain(3, 3, ZeroParams(zeros, 3, 3), false, false, false);
    const Gru residual(3, 3, ZeroParams(zeros, 3, 3), true, true, true);
    const auto a = RunLayer(plain, MatView<float>(in.data(), 2, 3));
    const auto b = RunLayer(residual, MatView<float>(in.data(), 2, 3));
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Zero weights make the candidate tanh(0) = 0, so the state stays 0 whatever the gates
            // let through.
            EXPECT_EQ(0.0f, a(r, c));
            // The residual layer also runs in reverse here, so this shows that each input row is
            // added to the output row of the same index.
            EXPECT_EQ(in[r * 3 + c], b(r, c));
        }
    }
    // No rows: nothing written, nothing read.
    float sentinel = 9.0f;
    MatView<float> none(&sentinel, 0, 3, 8, 1);
    std::vector<float> ws(plain.WorkspaceSize(0), 0.0f);
    plain.Forward(MatView<float>(in.data(), 0, 3), none, ws.data());
    EXPECT_EQ(9.0f, sentinel);
}

TEST(Gru, ReversedLayerSummarisesTheRowsAfter) {
    LayerFixture fx("gru_mod");
    const Gru reversed(fx.Int("shape", 0), fx.Int("shape", 1), fx.Gru("p"), true, true, false);
    const Gru forward(fx.Int("shape", 0), fx.Int("shape", 1), fx.Gru("p"), false, true, false);
    const MatView<float> in = fx.Mat("in");
    const auto all = RunLayer(reversed, in);
    // The last output row of a reversed layer sees the last input row alone,
    // exactly as a forward layer on that single row.
    const auto single = RunLayer(forward, in.Submatrix(in.rows() - 1, 0, 1, in.cols()));
    for (std::uint64_t c = 0; c < all.view.cols(); ++c) {
        EXPECT_FLOAT_EQ(single(0, c), all(in.rows() - 1, c));
    }
}

TEST(Gru, CandidateFormsAgreeWhenTheRecurrentCandidateIsZero) {
    LayerFixture fx("gru_mod");
    GruParams params = fx.Gru("p");
    std::vector<float> zeros(36, 0.0f);
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    const Gru modA(I, S, params, false, true, false);
    const Gru plainA(I, S, params, false, false, false);
    const auto a1 = RunLayer(modA, fx.Mat("in"));
    const auto a2 = RunLayer(plainA, fx.Mat("in"));
    // The first row cannot tell the forms apart, since the state before it is zero and the
    // recurrent term vanishes. Row 3 has earlier state to work on, so the fixture needs at least
    // four rows.
    EXPECT_GT(std::fabs(a1(3, 0) - a2(3, 0)), 1e-4f);  // the forms differ in general

    // Entry 2 is the candidate. With its recurrent weights at zero, it no longer matters whether
    // the reset gate is applied before or after that product. The zero buffer has 36 floats, so S
    // may be at most 6.
    params[2].sW = MatView<float>(zeros.data(), S, S);
    const Gru modB(I, S, params, false, true, false);
    const Gru plainB(I, S, params, false, false, false);
    ExpectMatrixNear(RunLayer(modB, fx.Mat("in")).view, RunLayer(plainB, fx.Mat("in")).view, 1e-7f);
}

TEST(Gru, ConstructionAndRunFailures) {
    std::vector<float> zeros;
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { Gru(4, 3, ZeroParams(zeros, 3, 3), false, true, false); }, "MatView sizes don't match.");
    // Residual needs the input row to be as wide as the output row.
    EXPECT_THROW(Gru(4, 3, ZeroParams(zeros, 4, 3), false, true, true), std::runtime_error);

    const Gru layer(3, 3, ZeroParams(zeros, 3, 3), false, true, false);
    // The workspace is sized for three rows and reused for the two-row calls below, so only the
    // fault named in each case can raise the error.
    std::vector<float> in(3 * 4, 1.0f), out(2 * 8, 0.0f), ws(layer.WorkspaceSize(3), 0.0f);
    MatView<float> shortOut(out.data(), 2, 3, 8, 1);
    ExpectThrowWithMessage<std::out_of_range>(
        [&] { layer.Forward(MatView<float>(in.data(), 3, 3), shortOut, ws.data()); },
        "row index out of bounds.");
    MatView<float> narrowOut(out.data(), 2, 2, 8, 1);
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.Forward(MatView<float>(in.data(), 2, 3), narrowOut, ws.data()); },
        "Cannot enlarge VecView");
    MatView<float> okOut(out.data(), 2, 3, 8, 1);
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.Forward(MatView<float>(in.data(), 2, 4), okOut, ws.data()); },
        "Size mismatch error in matrixMultiply() function.");
    ExpectThrowWithMessage<std::runtime_error>(
        [&] { layer.Forward(MatView<float>(in.data(), 2, 3), okOut, nullptr); },
        "Cannot view nullptr with size > 0");
}

}  // namespace
}  // namespace BasecallCore
