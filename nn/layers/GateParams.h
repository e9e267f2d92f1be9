#pragma once

// The weights of one recurrent layer as a model loader hands them over:
// views into the loader's arrays, read only while the layer is built.

#include <array>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

struct GateParams {
    skua::data_wrappers::MatView<float> iW;  // insize x size: row r from input value r
    skua::data_wrappers::MatView<float> sW;  // size x size: row r from previous output value r
    skua::data_wrappers::VecView<float> b;   // size values
    skua::data_wrappers::VecView<float> p;   // size peephole weights (LSTM gates only)
};

// [0] reset gate, [1] update gate, [2] candidate (its sW is the second
// recurrent matrix).
using GruParams = std::array<GateParams, 3>;

// [0] forget gate, [1] input gate, [2] output gate (each with a peephole),
// [3] cell candidate.
using LstmParams = std::array<GateParams, 4>;

}  // namespace BasecallCore
