#pragma once

#include "nn/layers/CblasLayer.h"
#include "nn/layers/GateParams.h"
#include "nn/layers/ParameterStorage.h"

namespace BasecallCore {

// Gated recurrent layer over the rows of its input (last to first when
// reversed), one output row per input row:
//   r = sig(x.W_r + b_r + h.U_r), z = sig(x.W_z + b_z + h.U_z)
//   n = tanh(x.W_n + b_n + (r*h).U_n)      (gruMod false)
//   n = tanh(x.W_n + b_n + r*(h.U_n))      (gruMod true)
//   h' = z*h + (1-z)*n, written as the output row (plus x when residual).
class Gru : public CblasLayer {
public:
    Gru(int insize, int size, const GruParams& params, bool reverse, bool gruMod, bool residual);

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

    // Reset and update block width, padded to a multiple of 8 so that the
    // candidate block starts on a 32-byte boundary.
    const int gateWidth;

private:
    AlignedFloats iwBuffer_;
    AlignedFloats swBuffer_;
    AlignedFloats sw2Buffer_;
    AlignedFloats swAllBuffer_;
    AlignedFloats bBuffer_;

public:
    // Columns (and bias positions) 0..S-1 reset, S..2S-1 update, then zeros
    // up to gateWidth, then the candidate block.
    const skua::data_wrappers::MatView<float> iW;   // insize x (gateWidth + size)
    const skua::data_wrappers::MatView<float> sW;   // size x 2 size
    const skua::data_wrappers::MatView<float> sW2;  // size x size
    // sW and sW2 side by side in the columns of iW, so that one product per
    // step gives every recurrent term of the gruMod form.
    const skua::data_wrappers::MatView<float> sWAll;  // size x (gateWidth + size)
    const skua::data_wrappers::VecView<float> b;      // gateWidth + size values
    const bool forward;
    const bool gruMod;
    const bool residual;
};

}  // namespace BasecallCore
