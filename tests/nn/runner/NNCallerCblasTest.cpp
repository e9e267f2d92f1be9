// The network builder: its defaults, the layers its add-layer operations
// append, the total stride and the width chain.

#include <gtest/gtest.h>

#include <vector>

#include "nn/layers/Bidir.h"
#include "nn/layers/Feedforward.h"
#include "nn/layers/Gru.h"
#include "nn/layers/WindowLayer.h"
#include "nn/runner/NNCallerCblas.h"
#include "nn/runner/NNRunnerCblas.h"
#include "nn/runner/TestNetworks.h"

namespace BasecallCore {
namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

// Constant weights with one row per input and one column per output, plus a zero bias per output.
// W and b are views into this object's own vectors, so it must outlive their use, and a copied
// object's views would still refer to the original's buffers.
struct Weights {
    Weights(int rows, int cols) : values(static_cast<std::size_t>(rows) * cols, 0.1f), bias(cols, 0.0f) {
        W = MatView<float>(values.data(), rows, cols);
        b = VecView<float>(bias.data(), bias.size(), 1);
    }
    std::vector<float> values;
    std::vector<float> bias;
    MatView<float> W;
    VecView<float> b;
};

// Parameters for a GRU layer in which the gates share one set of buffers: an insize x size input
// matrix, a size x size state matrix and the input's bias. The views in params are valid only
// while this object lives.
struct GruWeights {
    GruWeights(int insize, int size) : input(insize, size), state(size, size) {
        for (GateParams& g : params) {
            g.iW = input.W;
            g.sW = state.W;
            g.b = input.b;
        }
    }
    Weights input;
    Weights state;
    GruParams params;
};

TEST(NNCallerCblas, NewBuilderDefaults) {
    const NNCallerCblas n;
    EXPECT_EQ(n.stride, 1);
    // These three offsets, at four features per event, are why a first layer on a default builder
    // must take 12 values.
    EXPECT_EQ(n.eventWindow, (std::vector<std::int32_t>{-1, 0, 1}));
    EXPECT_EQ(n.outputSize, 0);
    EXPECT_EQ(n.stateCount, 0);
    EXPECT_EQ(n.featureFunction, FeatureFunction::None);
    EXPECT_EQ(n.decodeType, DecodeType::Nontransducer);
    EXPECT_EQ(n.nmods, 0);
    EXPECT_EQ(n.modColumns, 0);
    EXPECT_TRUE(n.canNmods.empty());
    EXPECT_TRUE(n.layers.empty());
}

TEST(NNCallerCblas, ConvolutionsMultiplyTheStride) {
    NNCallerCblas n;
    n.featureFunction = FeatureFunction::Raw;
    // The weight rows cover a whole window: 1 input value times 3 positions here, 4 times 2 for
    // the second convolution.
    const Weights first(1 * 3, 4);
    const Weights second(4 * 2, 4);
    n.AddConvolutionLayer(Activation::tanh, 1, 3, 4, 5, 1, 1, first.W, first.b);
    n.AddConvolutionLayer(Activation::identity, 4, 2, 4, 2, 0, 1, second.W, second.b);
    // The strides 5 and 2 multiply: one output row for ten samples.
    EXPECT_EQ(n.stride, 10);
    // Each convolution appends two layers, a window layer that gathers the inputs and a
    // feed-forward layer that applies the weights and the activation.
    ASSERT_EQ(n.layers.size(), 4u);
    EXPECT_NE(dynamic_cast<WindowLayer*>(n.layers[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Feedforward<v_tanh>*>(n.layers[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<WindowLayer*>(n.layers[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<Feedforward<v_identity>*>(n.layers[3].get()), nullptr);
    // The window layer hands over 1 value at 3 positions, so the feed-forward layer sees 3 inputs.
    EXPECT_EQ(n.layers[1]->insize, 3);
}

TEST(NNCallerCblas, UnknownActivationAppendsNothing) {
    NNCallerCblas n;
    // The width of 12 fits the default event input, so the activation is the only thing left to
    // refuse.
    const Weights w(12, 2);
    try {
        n.AddFeedforwardLayer(static_cast<Activation>(5), 12, 2, w.W, w.b);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported activation function for feed-forward layer");
    }
    EXPECT_TRUE(n.layers.empty());
}

TEST(NNCallerCblas, BidirectionalGruHasBothHalves) {
    NNCallerCblas n;
    // A single offset reduces the input to 4 values per row, matching the GRU's insize.
    n.eventWindow = {0};
    const GruWeights fwd(4, 96);
    const GruWeights rev(4, 96);
    n.AddBGRULayer(4, 96, fwd.params, rev.params, false, false);
    ASSERT_EQ(n.layers.size(), 1u);
    // Both directions contribute 96 outputs to each row, hence 192.
    EXPECT_EQ(n.layers[0]->size, 192);
    const auto* bidir = dynamic_cast<Bidir<Gru>*>(n.layers[0].get());
    ASSERT_NE(bidir, nullptr);
    EXPECT_TRUE(bidir->fwdLayer->forward);
    EXPECT_FALSE(bidir->revLayer->forward);
}

TEST(NNCallerCblas, InputWidthsMustChain) {
    NNCallerCblas n;
    // 10 differs from the 12 values an event row has, so even the first layer is checked against
    // the input features.
    const Weights wrongFirst(10, 2);
    EXPECT_THROW(n.AddFeedforwardLayer(Activation::tanh, 10, 2, wrongFirst.W, wrongFirst.b),
                 std::runtime_error);
    const Weights first(12, 2);
    n.AddFeedforwardLayer(Activation::tanh, 12, 2, first.W, first.b);
    const Weights next(3, 5);
    try {
        n.AddSoftmaxLayer(3, 5, next.W, next.b);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message counts layers from 1, so the refused second layer is "Layer 2".
        EXPECT_STREQ(e.what(), "Layer 2 (softmax) takes 3 values per row, but the previous layer gives 2.");
    }
    // Neither refused layer was kept; only the valid one remains.
    EXPECT_EQ(n.layers.size(), 1u);
}

TEST(NNCallerCblas, StrideOverflowIsRefused) {
    NNCallerCblas n;
    n.featureFunction = FeatureFunction::Raw;
    // The smallest possible convolution, one input, a window of one and one output, leaves the
    // stride as the only reason to refuse.
    const Weights w(1, 1);
    n.AddConvolutionLayer(Activation::identity, 1, 1, 1, 1 << 16, 0, 0, w.W, w.b);
    // 65536 x 65536 is 2^32, beyond the largest 32-bit int. The product must be checked before
    // anything is changed, because stride and layer list have to stay as the first convolution
    // left them.
    EXPECT_THROW(n.AddConvolutionLayer(Activation::identity, 1, 1, 1, 1 << 16, 0, 0, w.W, w.b),
                 std::runtime_error);
    EXPECT_EQ(n.stride, 1 << 16);
    EXPECT_EQ(n.layers.size(), 2u);
}

TEST(NNCaller, NewRunnerNeedsARunningBuilder) {
    const auto n = std::make_shared<NNCallerCblas>();
    const NNCaller& base = *n;
    // The qualified name calls the base class's own NewRunner instead of the derived one, and that
    // version refuses with a logic_error.
    EXPECT_THROW(base.NNCaller::NewRunner(n, 10), std::logic_error);
}

}  // namespace
}  // namespace BasecallCore

namespace {

TEST(NNCallerCblasRunner, NewRunnerSharesTheNetwork) {
    auto network = quarro_test::InjectionNetwork(4, quarro_test::Output::GlobalNormTwoState);
    // The count is read before the runner exists, so a rise afterwards shows that the runner holds
    // its own shared pointer.
    const long before = network.use_count();
    auto runner = network->NewRunner(network, 100);
    ASSERT_NE(runner, nullptr);
    EXPECT_NE(dynamic_cast<BasecallCore::NNRunnerCblas*>(runner.get()), nullptr);
    EXPECT_GT(network.use_count(), before);  // the runner keeps the network alive
}

TEST(NNCallerCblasRunner, NewRunnerNeedsTheOwningPointer) {
    auto network = std::make_shared<BasecallCore::NNCallerCblas>();
    auto other = std::make_shared<BasecallCore::NNCallerCblas>();
    // The pointer passed must own the very object the call is made on. Another network of the same
    // type is refused just like a null pointer, since the runner would otherwise keep the wrong
    // network alive.
    EXPECT_THROW(network->NewRunner(other, 10), std::logic_error);
    EXPECT_THROW(network->NewRunner(nullptr, 10), std::logic_error);
}

}  // namespace
