/*
 * Checks the LSTM layer against stored references, hand-built parameters and a small
 * double-precision recurrence. Parameters arrive as four entries, forget, input, output and cell,
 * which the layer stores in a different block order. The zero-parameter helper lets a test switch
 * on just the weights it studies, so the expected output can be worked out by hand. The remaining
 * tests cover the reversed direction, empty input and mismatched shapes.
 */
#include "nn/layers/Lstm.h"

#include <gtest/gtest.h>

#include <cmath>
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

TEST(Lstm, MatchesTorchAndNumpyReferences) {
    const struct {
        const char* fixture;
        const char* expected;
        bool reverse;
    } cases[] = {
        {"lstm", "out", false},           // torch LSTM, no peepholes
        {"lstm_peephole", "out", false},  // numpy reference with peepholes
        {"lstm_peephole", "out_reverse", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.expected);
        LayerFixture fx(c.fixture);
        // The fixture reader looks up a peephole array for each of the four entries and throws if
        // one is absent, so even the case without peepholes needs those arrays in its file.
        const Lstm layer(fx.Int("shape", 0), fx.Int("shape", 1), fx.Lstm("p"), c.reverse);
        ExpectMatrixNear(fx.Mat(c.expected), RunLayer(layer, fx.Mat("in")).view);
    }
}

// Parameters that are all zero apart from what a test sets.
struct LstmZeros {
    // Each entry owns one block laid out as input weights, recurrent weights, biases and
    // peepholes. For I = 2 and S = 3 these start at 0, 6, 15 and 18 of 21 floats. The views in
    // params point into store, so a copy of this struct would still refer to the original's
    // buffers.
    LstmZeros(int insize, int size) : I(insize), S(size) {
        for (int k = 0; k < 4; ++k) {
            store[k].assign(static_cast<std::size_t>(I * S + S * S + 2 * S), 0.0f);
            params[k].iW = MatView<float>(store[k].data(), I, S);
            params[k].sW = MatView<float>(store[k].data() + I * S, S, S);
            params[k].b = VecView<float>(store[k].data() + I * S + S * S, S, 1);
            params[k].p = VecView<float>(store[k].data() + I * S + S * S + S, S, 1);
        }
    }
    int I, S;
    std::vector<float> store[4];
    LstmParams params;
};

TEST(Lstm, StorageOrderOfTheBlocks) {
    LstmZeros z(2, 3);
    // The tens digit tells the kind of parameter and the units digit the entry it came from, so a
    // misplaced block shows up by its value.
    for (int k = 0; k < 4; ++k) {
        z.params[k].iW(1, 2) = 10.0f + k;
        z.params[k].sW(2, 0) = 20.0f + k;
        z.params[k].b[1] = 30.0f + k;
        z.params[k].p[0] = 40.0f + k;
    }
    const Lstm layer(2, 3, z.params, false);
    EXPECT_EQ(32, layer.iW.row_stride());
    // Blocks: cell (entry 3), input (1), forget (0), output (2).
    const int entryOfBlock[4] = {3, 1, 0, 2};
    for (int block = 0; block < 4; ++block) {
        // Block 0 comes from entry 3, so column 2 must hold 13; blocks 1, 2 and 3 put 11, 10 and
        // 12 in columns 5, 8 and 11.
        EXPECT_EQ(10.0f + entryOfBlock[block], layer.iW(1, block * 3 + 2));
        EXPECT_EQ(20.0f + entryOfBlock[block], layer.sW(2, block * 3 + 0));
        EXPECT_EQ(30.0f + entryOfBlock[block], layer.b[block * 3 + 1]);
    }
    // Peepholes are kept as separate vectors, taken from entries 1, 0 and 2.
    EXPECT_EQ(41.0f, layer.pIn[0]);
    EXPECT_EQ(40.0f, layer.pForget[0]);
    EXPECT_EQ(42.0f, layer.pOut[0]);
    EXPECT_EQ(0.0f, layer.iW.data()[12]);  // padding of row 0
}

TEST(Lstm, GateEdgeCases) {
    std::vector<float> in = {0.3f, -1.0f, 2.0f, 0.5f, 1.5f, -0.7f};
    const MatView<float> inView(in.data(), 3, 2);
    {
        LstmZeros z(2, 5);  // all zero: c and h stay 0
        const auto out = RunLayer(Lstm(2, 5, z.params, false), inView);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c) EXPECT_EQ(0.0f, out(r, c));
    }
    {
        // Input gate bias -40: i is exactly 0, so the candidate never enters.
        LstmZeros z(2, 5);
        for (int c = 0; c < 5; ++c) {
            z.params[1].b[c] = -40.0f;
            z.params[3].iW(0, c) = 2.0f;
            z.params[3].b[c] = 1.0f;
        }
        const auto out = RunLayer(Lstm(2, 5, z.params, false), inView);
        // A mathematical sigmoid of -40 is about 4e-18, not zero. The exact comparison therefore
        // requires the layer's own arithmetic to make the contribution vanish completely; a tiny
        // remainder would fail here.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c) EXPECT_EQ(0.0f, out(r, c));
    }
    {
        // Only the cell block and pOut: o = sig(pOut * c') with the new cell.
        LstmZeros z(2, 5);
        for (int c = 0; c < 5; ++c) {
            // Only input column 0 has weight, which is why the reference below reads in[r * 2].
            z.params[3].iW(0, c) = 1.0f + c;
            z.params[2].p[c] = 3.0f;
        }
        const auto out = RunLayer(Lstm(2, 5, z.params, false), inView);
        double cell[5] = {};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 5; ++c) {
                // The forget and input gates have zero parameters, so both are sig(0) = 0.5. For r
                // = 0, c = 0 the cell is 0.5 * tanh(0.3), about 0.146. The output gate is then
                // sig(0.437), about 0.608, and the output about 0.088. Using the old cell in the
                // gate would give 0.5 instead.
                cell[c] = 0.5 * cell[c] + 0.5 * std::tanh((1.0 + c) * in[r * 2]);
                const double o = 1.0 / (1.0 + std::exp(-3.0 * cell[c]));
                EXPECT_NEAR(o * std::tanh(cell[c]), out(r, c), 1e-6) << r << "," << c;
            }
        }
    }
}

TEST(Lstm, ReversedLayerWritesFromTheLastRow) {
    LayerFixture fx("lstm_peephole");
    const int I = fx.Int("shape", 0), S = fx.Int("shape", 1);
    const MatView<float> in = fx.Mat("in");
    const auto all = RunLayer(Lstm(I, S, fx.Lstm("p"), true), in);
    const auto last = RunLayer(Lstm(I, S, fx.Lstm("p"), false), in.Submatrix(in.rows() - 1, 0, 1, in.cols()));
    // The reversed pass starts at the last row with no earlier state, so that row must equal a
    // forward run on it alone.
    for (int c = 0; c < S; ++c) EXPECT_FLOAT_EQ(last(0, c), all(in.rows() - 1, c));

    // No rows: nothing written.
    const Lstm layer(I, S, fx.Lstm("p"), true);
    float sentinel = 9.0f;
    MatView<float> none(&sentinel, 0, S, 8, 1);
    std::vector<float> ws(layer.WorkspaceSize(0), 0.0f);
    layer.Forward(in.Submatrix(0, 0, 0, in.cols()), none, ws.data());
    EXPECT_EQ(9.0f, sentinel);
}

TEST(Lstm, ConstructionFailures) {
    LstmZeros z(2, 3);
    // The weights have two input rows, while the constructor is told three.
    ExpectThrowWithMessage<std::runtime_error>([&] { Lstm(3, 3, z.params, false); },
                                               "MatView sizes don't match.");
    z.params[2].p = VecView<float>(z.store[2].data(), 2, 1);  // a peephole too short
    EXPECT_THROW(Lstm(2, 3, z.params, false), std::runtime_error);
}

}  // namespace
}  // namespace BasecallCore
