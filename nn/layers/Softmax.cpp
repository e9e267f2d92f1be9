/*
 * Turns rows of inputs into rows of probabilities, using out itself as the working space. The
 * constructor copies the weights and bias into buffers the layer owns; Forward then writes the
 * scores, exponentiates them row by row, and normalizes in a final pass.
 */
#include "nn/layers/Softmax.h"

#include <algorithm>
#include <cmath>

#include "nn/layers/ElementOps.h"
#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Above this a row's largest exp could overflow single precision.
constexpr float kShiftThreshold = 80.0f;
constexpr float kFloor = 1e-6f;

}  // namespace

// The buffers are declared before the views W and b, so they exist when the allocations fill them.
// The parameters hide the members of the same name, hence this->.
Softmax::Softmax(int insize, int size, const MatView<float>& W, const VecView<float>& b)
    : CblasLayer(insize, size), W(AllocateMatrix(wBuffer_, insize, size)), b(AllocateVector(bBuffer_, size)) {
    CopyMatrix(W, this->W);
    CopyVector(b, this->b);
}

void Softmax::Forward(const MatView<float>& in, MatView<float>& out, float* /*workspace*/) const {
    matrixMultiply(in, W, out);
    for (std::uint64_t r = 0; r < out.rows(); ++r) {
        const VecView<float> row = out.row(r);
        elementAdd(row, b);
        float* z = row.data();
        // An empty row has no largest element to dereference.
        const float top = size > 0 ? *std::max_element(z, z + size) : 0.0f;
        if (top > kShiftThreshold) {
            // exp(z) would overflow: the same ratio, computed with every
            // term (the floor included) scaled by exp(-top).
            for (int i = 0; i < size; ++i) {
                // Scores 90 and 89 become 0 and -1, so their exps are 1 and about 0.37.
                z[i] -= top;
            }
            const float floor = kFloor * std::exp(-top);
            VectorMath::Exp(size, z, z);
            for (int i = 0; i < size; ++i) {
                z[i] += floor;
            }
        } else {
            VectorMath::Exp(size, z, z);
            for (int i = 0; i < size; ++i) {
                z[i] += kFloor;
            }
        }
    }
    // Dividing by the row sum cancels the exp(-top) factor of shifted rows.
    for (std::uint64_t r = 0; r < out.rows(); ++r) {
        normalizeVector(out.row(r));
    }
}

}  // namespace BasecallCore
