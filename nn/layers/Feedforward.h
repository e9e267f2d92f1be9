#pragma once

#include "nn/layers/Activation.h"
#include "nn/layers/CblasLayer.h"
#include "nn/layers/ParameterStorage.h"

namespace BasecallCore {

// Dense layer: out = act(in . W + b). W has one row per input value; the
// instances differ only in the activation applied to each output row.
template <void (*Act)(float*, int)>
class Feedforward : public CblasLayer {
public:
    Feedforward(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                const skua::data_wrappers::VecView<float>& b);

    void Forward(const skua::data_wrappers::MatView<float>& in, skua::data_wrappers::MatView<float>& out,
                 float* workspace) const override;

    // Row by row, so a block at a time (row order) through the workspace;
    // output rows no wider than the input rows can then be written over the
    // rows already read.
    void ForwardBatch(const skua::data_wrappers::MatView<float>* in, skua::data_wrappers::MatView<float>* out,
                      int count, float* workspace) const override;
    std::uint64_t BatchWorkspaceSize(int rows, int count) const override;
    bool WritesOver(std::int64_t inStride, std::int64_t outStride) const override {
        return outStride <= inStride;
    }

private:
    AlignedFloats wBuffer_;
    AlignedFloats bBuffer_;

public:
    const skua::data_wrappers::MatView<float> W;  // insize x size, padded rows
    const skua::data_wrappers::VecView<float> b;  // size values
};

extern template class Feedforward<v_identity>;
extern template class Feedforward<v_tanh>;
extern template class Feedforward<v_sigmoid>;
extern template class Feedforward<v_relu>;
extern template class Feedforward<v_elu>;

}  // namespace BasecallCore
