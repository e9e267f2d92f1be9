/*
 * Turns a sequence of add-layer calls into a list of CPU layers and hands out runners over it.
 * Each add call compares the layer's input width with what the network delivers so far, so calls
 * must come in execution order. The fields describing the input, featureFunction and eventWindow,
 * must be set before the first layer is added, because the width check reads them then.
 * Convolutions also multiply their stride into the network's total.
 */
#include "nn/runner/NNCallerCblas.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "nn/layers/Bidir.h"
#include "nn/layers/Feedforward.h"
#include "nn/layers/GlobalNormTwoState.h"
#include "nn/layers/Gru.h"
#include "nn/layers/Lstm.h"
#include "nn/runner/NNRunnerCblas.h"
#include "nn/layers/Softmax.h"
#include "nn/layers/WindowLayer.h"

namespace BasecallCore {

NNCallerCblas::~NNCallerCblas() {
    // First added, first destroyed.
    for (auto& layer : layers) {
        // The standard does not fix the order in which a vector destroys its elements, so each
        // pointer is emptied here by hand; the vector then has only nulls left to destroy.
        layer.reset();
    }
}

// Works out the width the next layer must take and throws on a mismatch, before the caller builds
// anything. With the default event window of three offsets, a first layer must take 4 * 3 = 12
// values; kind only serves the message.
void NNCallerCblas::checkInputWidth(int insize, const char* kind) const {
    std::int64_t expected = 0;
    std::string source;
    if (!layers.empty()) {
        expected = layers.back()->size;
        source = "the previous layer gives";
    } else if (featureFunction == FeatureFunction::Raw) {
        expected = 1;
        source = "a raw-signal input row has";
    } else {
        expected = 4 * static_cast<std::int64_t>(eventWindow.size());
        source = "an event input row has";
    }
    if (insize != expected) {
        // The number is the one-based place in the layer list, where a convolution takes two
        // places: after a single convolution, the next layer is reported as layer 3.
        throw std::runtime_error("Layer " + std::to_string(layers.size() + 1) + " (" + kind + ") takes " +
                                 std::to_string(insize) + " values per row, but " + source + " " +
                                 std::to_string(expected) + ".");
    }
}

// A convolution becomes two layers: a window layer that lays winlen input rows side by side, and a
// feed-forward layer that applies W and b to them. With insize 4 and winlen 5, the second one
// takes 20 values per row.
void NNCallerCblas::AddConvolutionLayer(Activation activation, int insize, int winlen, int size, int stride,
                                        int padLeft, int padRight,
                                        const skua::data_wrappers::MatView<float>& W,
                                        const skua::data_wrappers::VecView<float>& b) {
    checkInputWidth(insize, "convolution");
    std::int32_t total = 0;
    // The parameter hides the member of the same name, hence this->. The builtin reports a product
    // that does not fit, where a plain signed multiplication would be undefined; strides 2 and
    // then 3 give a total of 6.
    if (__builtin_mul_overflow(this->stride, stride, &total)) {
        throw std::runtime_error("The convolution strides of the network multiply to more than " +
                                 std::to_string(std::numeric_limits<std::int32_t>::max()) + ".");
    }
    std::int32_t inputs = 0;
    if (__builtin_mul_overflow(insize, winlen, &inputs)) {
        throw std::runtime_error("Convolution window of " + std::to_string(insize) + " x " +
                                 std::to_string(winlen) + " values is too large.");
    }
    layers.push_back(std::make_unique<WindowLayer>(insize, winlen, stride, padLeft, padRight));
    // The window layer is now the last one in the list, so the width check in this call compares
    // inputs with that layer's size.
    AddFeedforwardLayer(activation, inputs, size, W, b);
    this->stride = total;
}

void NNCallerCblas::AddFeedforwardLayer(Activation activation, int insize, int size,
                                        const skua::data_wrappers::MatView<float>& W,
                                        const skua::data_wrappers::VecView<float>& b) {
    checkInputWidth(insize, "feed-forward");
    // The activation is a template argument, so each case creates a different class and the base
    // pointer holds whichever was chosen. An unknown value throws before the list is touched.
    std::unique_ptr<CblasLayer> layer;
    switch (activation) {
    case Activation::identity:
        layer = std::make_unique<Feedforward<v_identity>>(insize, size, W, b);
        break;
    case Activation::tanh:
        layer = std::make_unique<Feedforward<v_tanh>>(insize, size, W, b);
        break;
    case Activation::sigmoid:
        layer = std::make_unique<Feedforward<v_sigmoid>>(insize, size, W, b);
        break;
    case Activation::relu:
        layer = std::make_unique<Feedforward<v_relu>>(insize, size, W, b);
        break;
    case Activation::elu:
        layer = std::make_unique<Feedforward<v_elu>>(insize, size, W, b);
        break;
    default:
        throw std::runtime_error("Unsupported activation function for feed-forward layer");
    }
    layers.push_back(std::move(layer));
}

void NNCallerCblas::AddSoftmaxLayer(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                                    const skua::data_wrappers::VecView<float>& b) {
    checkInputWidth(insize, "softmax");
    auto layer = std::make_unique<Softmax>(insize, size, W, b);
    layers.push_back(std::move(layer));
}

void NNCallerCblas::AddGlobalNormTwoStateLayer(int insize, int size,
                                               const skua::data_wrappers::MatView<float>& W,
                                               const skua::data_wrappers::VecView<float>& b, float scale) {
    checkInputWidth(insize, "GlobalNormTwoState");
    // modColumns is taken from the network description at this point, so it must be filled in
    // before this layer is added.
    auto layer = std::make_unique<GlobalNormTwoState>(insize, size, W, b, scale, modColumns);
    layers.push_back(std::move(layer));
}

void NNCallerCblas::AddGRULayer(int insize, int size, const GruParams& params, bool reverse, bool gruMod,
                                bool residual) {
    checkInputWidth(insize, "GRU");
    auto layer = std::make_unique<Gru>(insize, size, params, reverse, gruMod, residual);
    layers.push_back(std::move(layer));
}

void NNCallerCblas::AddBGRULayer(int insize, int size, const GruParams& fwd, const GruParams& rev,
                                 bool gruMod, bool residual) {
    checkInputWidth(insize, "bidirectional GRU");
    // Both directions take the full input width and the same size; they differ only in their
    // weights and the reverse flag. Bidir takes ownership of the two, and the next width check
    // reads the size of the Bidir, not that of either half.
    auto forward = std::make_unique<Gru>(insize, size, fwd, false, gruMod, residual);
    auto backward = std::make_unique<Gru>(insize, size, rev, true, gruMod, residual);
    auto layer = std::make_unique<Bidir<Gru>>(std::move(forward), std::move(backward));
    layers.push_back(std::move(layer));
}

void NNCallerCblas::AddLSTMLayer(int insize, int size, const LstmParams& params, bool reverse) {
    checkInputWidth(insize, "LSTM");
    auto layer = std::make_unique<Lstm>(insize, size, params, reverse);
    layers.push_back(std::move(layer));
}

void NNCallerCblas::AddBLSTMLayer(int insize, int size, const LstmParams& fwd, const LstmParams& rev) {
    checkInputWidth(insize, "bidirectional LSTM");
    auto forward = std::make_unique<Lstm>(insize, size, fwd, false);
    auto backward = std::make_unique<Lstm>(insize, size, rev, true);
    auto layer = std::make_unique<Bidir<Lstm>>(std::move(forward), std::move(backward));
    layers.push_back(std::move(layer));
}

std::shared_ptr<NNRunner> NNCallerCblas::NewRunner(const std::shared_ptr<const NNCaller>& self,
                                                   int rows) const {
    // The cast shares ownership with self and gives null both for an empty pointer and for a
    // network of another class, so the single test below catches either case.
    auto network = std::dynamic_pointer_cast<const NNCallerCblas>(self);
    // A runner over another object than this one would run the wrong
    // weights, and one without ownership could outlive the network.
    if (!network || network.get() != this) {
        throw std::logic_error("NewRunner needs the shared pointer that owns this network.");
    }
    return std::make_shared<NNRunnerCblas>(std::move(network), rows);
}

}  // namespace BasecallCore
