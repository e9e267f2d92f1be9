/*
 * Checks the layer that joins a forward and a reversed recurrent layer, each S wide, into one
 * output 2 * S wide. Two tests compare whole outputs with stored fixtures through RunLayer; the
 * others pin the workspace size, the symmetry of the halves and the failure on an output that is
 * too narrow. In each test the layer takes over both passes through unique_ptr.
 */
#include "nn/layers/Bidir.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "nn/layers/LayerTestUtil.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;
using test::ExpectMatrixNear;
using test::LayerFixture;
using test::RunLayer;

TEST(Bidir, GruPairMatchesTorchBidirectional) {
    LayerFixture fx("bgru");
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    const Bidir<Gru> layer(std::make_unique<Gru>(I, S, fx.Gru("f"), false, true, false),
                           std::make_unique<Gru>(I, S, fx.Gru("r"), true, true, false));
    EXPECT_EQ(I, layer.insize);
    EXPECT_EQ(2 * S, layer.size);
    ExpectMatrixNear(fx.Mat("out"), RunLayer(layer, fx.Mat("in")).view);
}

TEST(Bidir, LstmPairMatchesTorchBidirectional) {
    LayerFixture fx("blstm");
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    const Bidir<Lstm> layer(std::make_unique<Lstm>(I, S, fx.Lstm("f"), false),
                            std::make_unique<Lstm>(I, S, fx.Lstm("r"), true));
    ExpectMatrixNear(fx.Mat("out"), RunLayer(layer, fx.Mat("in")).view);
}

TEST(Bidir, WorkspaceIsTheLargerOfThePasses) {
    LayerFixture fx("bgru");
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    auto fwd = std::make_unique<Gru>(I, S, fx.Gru("f"), false, true, false);
    auto rev = std::make_unique<Gru>(I, S, fx.Gru("r"), true, true, false);
    // Must be computed before the moves below, which leave fwd and rev null. The expected size is
    // the maximum and not the sum, so both passes have to share one workspace.
    const std::uint64_t need = std::max(fwd->WorkspaceSize(50), rev->WorkspaceSize(50));
    const Bidir<Gru> layer(std::move(fwd), std::move(rev));
    EXPECT_EQ(need, layer.WorkspaceSize(50));
    EXPECT_EQ(50, layer.OutputLength(50));
}

TEST(Bidir, EqualHalvesOnOneRowWithEqualParameters) {
    LayerFixture fx("lstm_peephole");
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    const Bidir<Lstm> layer(std::make_unique<Lstm>(I, S, fx.Lstm("p"), false),
                            std::make_unique<Lstm>(I, S, fx.Lstm("p"), true));
    const MatView<float> in = fx.Mat("in");
    const auto out = RunLayer(layer, in.Submatrix(0, 0, 1, in.cols()));
    // On a single row neither direction has an earlier state to carry, so equal parameters must
    // give bit-equal halves: column c and column S + c.
    for (int c = 0; c < S; ++c) EXPECT_EQ(out(0, c), out(0, S + c));
}

TEST(Bidir, NarrowOutputFailsBeforeEitherPass) {
    LayerFixture fx("bgru");
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    const Bidir<Gru> layer(std::make_unique<Gru>(I, S, fx.Gru("f"), false, true, false),
                           std::make_unique<Gru>(I, S, fx.Gru("r"), true, true, false));
    const MatView<float> in = fx.Mat("in");
    std::vector<float> out(in.rows() * 8, -3.0f);
    std::vector<float> ws(layer.WorkspaceSize(static_cast<int>(in.rows())), 0.0f);
    // One column short of even a single pass, while the backing buffer stays large enough for the
    // view itself.
    MatView<float> narrow(out.data(), in.rows(), S - 1, S - 1, 1);
    try {
        layer.Forward(in, narrow, ws.data());
        ADD_FAILURE() << "expected an out-of-range error";
    } catch (const std::out_of_range& e) {
        // Only the start of the message is compared, because find returns 0 for a prefix and the
        // text goes on after it.
        EXPECT_EQ(0u, std::string(e.what()).find("MatView submatrix cannot access wider memory than parent "
                                                 "matrix: full range is "));
    }
    // The fill value -3 must survive everywhere, which shows that the width is checked before any
    // row is written.
    EXPECT_EQ(std::vector<float>(in.rows() * 8, -3.0f), out);
}

}  // namespace
}  // namespace BasecallCore
