#pragma once

#include "nn/layers/CblasLayer.h"

namespace BasecallCore {

// Lays every window of winlen input rows out as one row, feature-major (the
// winlen values of feature 0 first), which is the column order of the
// convolution weights that the following dense layer applies. Windows start
// stride rows apart; padLeft and padRight virtual zero rows surround the
// input.
class WindowLayer : public CblasLayer {
public:
    WindowLayer(int insize, int winlen, int stride, int padLeft, int padRight);

    void Forward(const skua::data_wrappers::MatView<float>& in, skua::data_wrappers::MatView<float>& out,
                 float* workspace) const override;

    int OutputLength(int rows) const override;

    const int winlen;
    const int stride;
    const int padLeft;
    const int padRight;
};

}  // namespace BasecallCore
