#include "nn/layers/Feedforward.h"

#include <type_traits>

#include "nn/layers/ElementOps.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// The tanh layers add their bias in the activation's pass. (Chosen by
// specialisation: comparing function pointers is no constant expression
// in sanitizer builds.)
template <void (*Act)(float*, int)>
struct FusedTanh : std::false_type {};
template <>
struct FusedTanh<v_tanh> : std::true_type {};

}  // namespace

template <void (*Act)(float*, int)>
Feedforward<Act>::Feedforward(int insize, int size, const MatView<float>& W, const VecView<float>& b)
    : CblasLayer(insize, size), W(AllocateMatrix(wBuffer_, insize, size)), b(AllocateVector(bBuffer_, size)) {
    CopyMatrix(W, this->W);
    CopyVector(b, this->b);
}

template <void (*Act)(float*, int)>
void Feedforward<Act>::Forward(const MatView<float>& in, MatView<float>& out, float* /*workspace*/) const {
    matrixMultiply(in, W, out);
    if constexpr (FusedTanh<Act>::value) {
        elementAddTanh(out, b, size, 1.0f);
    } else {
        for (std::uint64_t r = 0; r < out.rows(); ++r) {
            const VecView<float> row = out.row(r);
            elementAdd(row, b);
            Act(row.data(), size);
        }
    }
}

template <void (*Act)(float*, int)>
std::uint64_t Feedforward<Act>::BatchWorkspaceSize(int rows, int /*count*/) const {
    return rowBlockWorkspace(rows, size);
}

template <void (*Act)(float*, int)>
void Feedforward<Act>::ForwardBatch(const MatView<float>* in, MatView<float>* out, int count,
                                    float* workspace) const {
    forwardRowBlocks(*this, in, out, count, workspace);
}

template class Feedforward<v_identity>;
template class Feedforward<v_tanh>;
template class Feedforward<v_sigmoid>;
template class Feedforward<v_relu>;
template class Feedforward<v_elu>;

}  // namespace BasecallCore
