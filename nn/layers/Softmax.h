#pragma once

#include "nn/layers/CblasLayer.h"
#include "nn/layers/ParameterStorage.h"

namespace BasecallCore {

// Output layer of the k-mer models: every output row is
// (exp(z) + 1e-6) / sum(exp(z) + 1e-6) with z = in . W + b.
class Softmax : public CblasLayer {
public:
    Softmax(int insize, int size, const skua::data_wrappers::MatView<float>& W,
            const skua::data_wrappers::VecView<float>& b);

    void Forward(const skua::data_wrappers::MatView<float>& in, skua::data_wrappers::MatView<float>& out,
                 float* workspace) const override;

private:
    AlignedFloats wBuffer_;
    AlignedFloats bBuffer_;

public:
    const skua::data_wrappers::MatView<float> W;  // insize x size, padded rows
    const skua::data_wrappers::VecView<float> b;  // size values
};

}  // namespace BasecallCore
