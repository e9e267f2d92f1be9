#pragma once
// Small networks for the runner tests. The injection networks pass their
// raw samples straight through: a convolution whose window and stride are
// both w, with identity weights, turns every w samples into one row of w
// values, which the output layer then sees unchanged. Choosing the samples
// therefore chooses the output layer's input row by row.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/runner/NNCallerCblas.h"

namespace quarro_test {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

inline std::vector<float> Identity(int n) {
    std::vector<float> m(static_cast<std::size_t>(n) * n, 0.0f);
    for (int i = 0; i < n; ++i) {
        m[static_cast<std::size_t>(i) * n + i] = 1.0f;
    }
    return m;
}

enum class Output { GlobalNormTwoState, Softmax };

// Raw network: pass-through convolution of width w, then the output layer
// (w inputs, w outputs, identity weights, zero bias).
inline std::shared_ptr<BasecallCore::NNCallerCblas> InjectionNetwork(int w, Output output,
                                                                     float scale = 1.0f) {
    auto network = std::make_shared<BasecallCore::NNCallerCblas>();
    network->featureFunction = BasecallCore::FeatureFunction::Raw;
    network->eventWindow = {0};
    std::vector<float> eye = Identity(w);
    std::vector<float> zero(static_cast<std::size_t>(w), 0.0f);
    const MatView<float> W(eye.data(), w, w);
    const VecView<float> b(zero);
    // Padding w - 1 keeps one output row per w samples, however many there are.
    network->AddConvolutionLayer(BasecallCore::Activation::identity, 1, w, w, w, 0, w - 1, W, b);
    if (output == Output::GlobalNormTwoState) {
        network->AddGlobalNormTwoStateLayer(w, w, W, b, scale);
    } else {
        network->AddSoftmaxLayer(w, w, W, b);
    }
    network->outputSize = w;
    return network;
}

// Feed-forward layer of the given shape with weights 0.01 * (r + c) and
// bias 0.1 * c, enough to tell rows and columns apart.
inline void AddDense(BasecallCore::NNCallerCblas& network, int insize, int size,
                     BasecallCore::Activation activation = BasecallCore::Activation::identity) {
    std::vector<float> w(static_cast<std::size_t>(insize) * size);
    std::vector<float> bias(static_cast<std::size_t>(size));
    for (int r = 0; r < insize; ++r) {
        for (int c = 0; c < size; ++c) {
            w[static_cast<std::size_t>(r) * size + c] = 0.01f * static_cast<float>(r + c);
        }
    }
    for (int c = 0; c < size; ++c) {
        bias[static_cast<std::size_t>(c)] = 0.1f * static_cast<float>(c);
    }
    network.AddFeedforwardLayer(activation, insize, size, MatView<float>(w.data(), insize, size),
                                VecView<float>(bias));
}

}  // namespace quarro_test
