#pragma once

// Activation functions of the dense layers and their names in model files.
// Each function transforms its first n values in place.

#include <cstdint>

namespace BasecallCore {

// Travels as a 32-bit int; model loaders may pass any value, and the
// network builder refuses those outside 0 to 4.
enum class Activation : std::int32_t {
    identity = 0,
    tanh = 1,
    sigmoid = 2,
    relu = 3,
    elu = 4,
};

// Exact, case-sensitive: "identity", "tanh", "sigmoid" or "logistic",
// "relu", "elu". Anything else throws "Unknown activation: " + name.
Activation ActivationFromName(const char* name);

void v_identity(float* x, int n);
void v_tanh(float* x, int n);
// 1 / (1 + exp(-x)) for x > -30, else 0 (also 0 for NaN).
void v_sigmoid(float* x, int n);
// 0 for x < 0, else x (NaN stays NaN).
void v_relu(float* x, int n);
// exp(x) - 1 for x < 0, else x.
void v_elu(float* x, int n);

}  // namespace BasecallCore
