#pragma once
// Input features of the two kinds of model. Raw-signal models take one row
// per sample, normalised by median and MAD; event models take one row per
// event: mean, standard deviation, dwell and a step feature, each
// standardised over the chunk, side by side for a window of neighbouring
// events.

#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/runner/NNCaller.h"

namespace BasecallCore {

// Writes (sample - median) / (1.4826 MAD) into column 0 of the first n rows
// of input (scale 1 when the MAD is 0). The first n floats at the input's
// data pointer serve as scratch for the two selections, so for raw models
// (row stride 1) no memory beyond the input matrix is needed.
void computeFeaturesRaw(const skua::data_wrappers::VecView<const float>& samples,
                        const skua::data_wrappers::MatView<float>& input);

// Writes the first n rows of input, n being the number of means: for every
// offset of the network's event window, the four features of the event at
// that offset (zero beyond the chunk). table is scratch for the padded
// feature table, kept by the caller so that it can be reused.
void computeFeaturesEvents(const NNCaller& network, const skua::data_wrappers::VecView<const float>& mean,
                           const skua::data_wrappers::VecView<const float>& stdv,
                           const skua::data_wrappers::VecView<const float>& dwell,
                           const skua::data_wrappers::MatView<float>& input, float start, float end,
                           std::vector<float>& table);
void computeFeaturesEvents(const NNCaller& network, const skua::data_wrappers::VecView<const float>& mean,
                           const skua::data_wrappers::VecView<const float>& stdv,
                           const skua::data_wrappers::VecView<const float>& dwell,
                           const skua::data_wrappers::MatView<float>& input, float start, float end);

// Standardises n values by the mean and standard deviation of the window
// [start * n, end * n); without centre the values are only scaled. in and
// out may be the same storage.
void studentise(bool centre, float start, float end, const skua::data_wrappers::VecView<const float>& in,
                const skua::data_wrappers::VecView<float>& out);

}  // namespace BasecallCore
