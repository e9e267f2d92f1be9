/*
 * Maps activation names to the enum and applies the functions in place, handing tanh, sigmoid and
 * exp to VectorMath and doing the sign selection of relu and elu in plain loops.
 */
#include "nn/layers/Activation.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "nn/layers/VectorMath.h"

namespace BasecallCore {

Activation ActivationFromName(const char* name) {
    // Caught first because strcmp and the string append below both need a valid pointer.
    if (name == nullptr) {
        throw std::runtime_error("Unknown activation: ");
    }
    struct Entry {
        const char* name;
        Activation activation;
    };
    static constexpr Entry kNames[] = {
        {"identity", Activation::identity}, {"tanh", Activation::tanh}, {"sigmoid", Activation::sigmoid},
        {"logistic", Activation::sigmoid},  {"relu", Activation::relu}, {"elu", Activation::elu},
    };
    for (const Entry& entry : kNames) {
        if (std::strcmp(name, entry.name) == 0) {
            return entry.activation;
        }
    }
    throw std::runtime_error(std::string("Unknown activation: ") + name);
}

void v_identity(float* /*x*/, int /*n*/) {}

void v_tanh(float* x, int n) { VectorMath::Tanh(n, x, x); }

void v_sigmoid(float* x, int n) { VectorMath::Sigmoid(n, x, x); }

void v_relu(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        x[i] = x[i] < 0.0f ? 0.0f : x[i];
    }
}

void v_elu(float* x, int n) {
    // exp runs vectorised over blocks; the selection keeps NaN and x >= 0.
    constexpr int kBlock = 64;
    // Holds exp apart from x, so that the loop below can still test the sign of the original
    // value. With n = 100 the blocks have 64 and 36 values, so a fixed buffer on the stack is
    // enough.
    float e[kBlock];
    for (int start = 0; start < n; start += kBlock) {
        const int count = std::min(kBlock, n - start);
        float* block = x + start;
        VectorMath::Exp(count, block, e);
        for (int i = 0; i < count; ++i) {
            block[i] = block[i] < 0.0f ? e[i] - 1.0f : block[i];
        }
    }
}

}  // namespace BasecallCore
