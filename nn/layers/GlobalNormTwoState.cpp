#include "nn/layers/GlobalNormTwoState.h"

#include <stdexcept>
#include <string>

#include "nn/layers/ElementOps.h"
#include "nn/layers/VectorMath.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

int SquashedColumns(int size, int modColumns) {
    // A negative count would squash past the end of the row.
    if (modColumns < 0 || modColumns > size) {
        throw std::runtime_error("GlobalNormTwoState layer of size " + std::to_string(size) +
                                 " cannot have " + std::to_string(modColumns) + " modified-base columns");
    }
    return size - modColumns;
}

}  // namespace

GlobalNormTwoState::GlobalNormTwoState(int insize, int size, const MatView<float>& W, const VecView<float>& b,
                                       float scale, int modColumns)
    : CblasLayer(insize, size),
      W(AllocateMatrix(wBuffer_, insize, size)),
      b(AllocateVector(bBuffer_, size)),
      scale(5.0f * scale),
      tanhColumns(SquashedColumns(size, modColumns)) {
    CopyMatrix(W, this->W);
    CopyVector(b, this->b);
}

void GlobalNormTwoState::Forward(const MatView<float>& in, MatView<float>& out, float* /*workspace*/) const {
    matrixMultiply(in, W, out);
    elementAddTanh(out, b, tanhColumns, scale);
}

}  // namespace BasecallCore

namespace BasecallCore {

std::uint64_t GlobalNormTwoState::BatchWorkspaceSize(int rows, int /*count*/) const {
    return rowBlockWorkspace(rows, size);
}

void GlobalNormTwoState::ForwardBatch(const MatView<float>* in, MatView<float>* out, int count,
                                      float* workspace) const {
    forwardRowBlocks(*this, in, out, count, workspace);
}

}  // namespace BasecallCore
