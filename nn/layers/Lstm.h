#pragma once

#include "nn/layers/CblasLayer.h"
#include "nn/layers/GateParams.h"
#include "nn/layers/ParameterStorage.h"

namespace BasecallCore {

// Long short-term memory layer with peepholes from the cell state to the
// input, forget and output gates; runs over its input rows in order, or in
// reverse:
//   i = sig(x.W_1 + h.U_1 + b_1 + pIn*c),  f = sig(x.W_2 + h.U_2 + b_2 + pForget*c)
//   g = tanh(x.W_0 + h.U_0 + b_0),         c' = f*c + i*g
//   o = sig(x.W_3 + h.U_3 + b_3 + pOut*c'), h' = o*tanh(c') (the output row)
class Lstm : public CblasLayer {
public:
    Lstm(int insize, int size, const LstmParams& params, bool reverse);

    void Forward(const skua::data_wrappers::MatView<float>& in, skua::data_wrappers::MatView<float>& out,
                 float* workspace) const override;

    // A chunk alone is a batch of one: the same steps, the same bits.
    std::uint64_t WorkspaceSize(int rows) const override;

    // Chunks in order of non-increasing length: a chunk leaves the batch
    // once its rows are done, so the active chunks stay a prefix and every
    // step's product covers exactly them.
    void ForwardBatch(const skua::data_wrappers::MatView<float>* in, skua::data_wrappers::MatView<float>* out,
                      int count, float* workspace) const override;
    std::uint64_t BatchWorkspaceSize(int rows, int count) const override;

    // A step's input rows are projected before the step writes its output
    // row. Output row r covers input rows r and up (row strides at least
    // equal), which a reverse pass has read already and a forward one has
    // only when the strides are equal.
    bool WritesOver(std::int64_t inStride, std::int64_t outStride) const override {
        return outStride == inStride || (!forward && outStride > inStride);
    }

private:
    AlignedFloats iwBuffer_;
    AlignedFloats swBuffer_;
    AlignedFloats bBuffer_;
    AlignedFloats pInBuffer_;
    AlignedFloats pForgetBuffer_;
    AlignedFloats pOutBuffer_;

public:
    // Four blocks of size columns side by side: 0 cell candidate, 1 input
    // gate, 2 forget gate, 3 output gate.
    const skua::data_wrappers::MatView<float> iW;  // insize x 4 size
    const skua::data_wrappers::MatView<float> sW;  // size x 4 size
    const skua::data_wrappers::VecView<float> b;   // 4 size values
    const skua::data_wrappers::VecView<float> pIn;
    const skua::data_wrappers::VecView<float> pForget;
    const skua::data_wrappers::VecView<float> pOut;
    const bool forward;
};

}  // namespace BasecallCore
