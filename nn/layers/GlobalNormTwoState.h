#pragma once

#include "nn/layers/CblasLayer.h"
#include "nn/layers/ParameterStorage.h"

namespace BasecallCore {

// Output layer of the flip-flop models: z = in . W + b; the first
// tanhColumns values of a row become tanh(z) * scale, the trailing
// modified-base columns stay linear.
class GlobalNormTwoState : public CblasLayer {
public:
    // scale is multiplied by 5; modColumns (at most size) trailing columns
    // are left unsquashed.
    GlobalNormTwoState(int insize, int size, const skua::data_wrappers::MatView<float>& W,
                       const skua::data_wrappers::VecView<float>& b, float scale, int modColumns);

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
    const float scale;
    const int tanhColumns;
};

}  // namespace BasecallCore
