// The layer fixtures matched against torch, exported as model files by
// tools/export_model.py: loaded into a network, each gives the fixture's
// output. The exported models put an identity feed-forward layer in front
// where the fixture's layer cannot take an event row, and a zero softmax
// behind layers that are no output layer. After the layer fixtures are
// regenerated, export again:
//   tools/export_model.py --all tests/data/nn/layers tests/data/nn/models/exported

#include <gtest/gtest.h>

#include <vector>

#include "nn/loader/NNLoader.h"
#include "nn/runner/NNCallerCblas.h"
#include "tests/nn/layers/LayerTestUtil.h"
#include "tests/nn/loader/ModelTestSupport.h"

namespace BasecallCore::test {
namespace {

struct Exported {
    const char* model;
    const char* fixture;
    const char* expected;
    bool outputLayer;  // the fixture's layer is the network's last
};

TEST(ExportedModels, GiveTheFixtureOutputs) {
    for (const Exported& c : {
             Exported{"dense_tanh", "dense", "tanh", false},
             Exported{"conv_tanh", "conv_tanh", "out", false},
             Exported{"gru_plain", "gru_plain", "out", false},
             Exported{"gru_mod", "gru_mod", "out", false},
             Exported{"gru_mod_reverse", "gru_mod", "out_reverse", false},
             Exported{"gru_residual", "gru_residual", "out", false},
             Exported{"bgru", "bgru", "out", false},
             Exported{"lstm", "lstm", "out", false},
             Exported{"lstm_peephole", "lstm_peephole", "out", false},
             Exported{"lstm_peephole_reverse", "lstm_peephole", "out_reverse", false},
             Exported{"blstm", "blstm", "out", false},
             Exported{"softmax", "softmax", "out", true},
             Exported{"global_norm", "global_norm", "out", true},
         }) {
        SCOPED_TRACE(c.model);
        LayerFixture fixture(c.fixture);
        // The global-norm fixture's scale is the model's inverse weight temperature.
        const float tempWeight =
            std::string(c.fixture) == "global_norm" ? 1.0f / fixture.Value("shape", 2) : 1.0f;
        const NNLoader loader(ModelPath(std::string("exported/") + c.model + ".json"), tempWeight, 1.0f);
        NNCallerCblas network;
        loader.LoadInto(network);

        // An event row of 12 values whose first columns hold the fixture input.
        const MatView<float> given = fixture.Mat("in");
        std::vector<float> input(given.rows() * 12, 0.0f);
        for (std::uint64_t r = 0; r < given.rows(); ++r) {
            for (std::uint64_t k = 0; k < given.cols(); ++k) {
                input[r * 12 + k] = given(r, k);
            }
        }
        std::vector<LayerOutput> outputs;
        MatView<float> in(input.data(), given.rows(), 12);
        for (const auto& layer : network.layers) {
            outputs.push_back(RunLayer(*layer, in));
            in = outputs.back().view;
        }
        const MatView<float> got = outputs.at(outputs.size() - (c.outputLayer ? 1 : 2)).view;
        const MatView<float> expected = fixture.Mat(c.expected);
        if (std::string(c.fixture) == "global_norm") {
            // The exported layer has 40 transition columns; the fixture's
            // trailing modified-base columns sit behind them.
            const int mods = fixture.Int("shape", 1);
            const std::uint64_t transitions = expected.cols() - mods;
            ExpectMatrixNear(expected.Submatrix(0, 0, expected.rows(), transitions),
                             got.Submatrix(0, 0, got.rows(), transitions));
            ExpectMatrixNear(expected.Submatrix(0, transitions, expected.rows(), mods),
                             got.Submatrix(0, 40, got.rows(), mods));
        } else {
            ExpectMatrixNear(expected, got);
        }
    }
}

}  // namespace
}  // namespace BasecallCore::test
