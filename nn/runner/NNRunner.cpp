/*
 * Takes one chunk of raw samples or event columns through a network and returns a view of its
 * output. Both entry points check that the model is of the right kind, answer an empty chunk with
 * an empty view, reserve rows, fill the input and call Run. The event path also stores the output
 * in results.
 */
#include "nn/runner/NNRunner.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "nn/runner/InputFeatures.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// Rows are counted in int by the layers; a longer chunk cannot be run.
int RowCount(std::uint64_t n, const char* what) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        throw std::runtime_error("Chunk of " + std::to_string(n) + " " + what +
                                 " is too large for the network runner.");
    }
    return static_cast<int>(n);
}

}  // namespace

NNRunner::NNRunner() : results(0, 0, {}) {}

NNRunner::~NNRunner() = default;

// The bounds are fractions of the chunk, used only for events: 0.25 and 0.75 of 1000 events take
// the statistics from events 250 to 749. They are not checked here; studentise throws if the
// window does not fit.
void NNRunner::SetStudentiseWindow(float start, float end) {
    trimStart = start;
    trimEnd = end;
}

void NNRunner::resetResults(int k) {
    const NNCaller& network = GetCaller();
    results.Reset();
    results.auxValue = 0;
    results.score = 0.0f;
    results.k = k;
    results.alphabetSize = network.alphabetSize;
    results.canNmods.assign(network.canNmods.begin(), network.canNmods.end());
    results.canNmodsOffsets.resize(results.canNmods.size());
    int offset = 0;
    // Running sum of the counts before each base: counts 2, 0, 1 give offsets 0, 2, 2.
    for (std::size_t i = 0; i < results.canNmods.size(); ++i) {
        results.canNmodsOffsets[i] = offset;
        offset += results.canNmods[i];
    }
}

MatView<float> NNRunner::RunNetworkRaw(const VecView<const float>& raw) {
    if (GetCaller().featureFunction != FeatureFunction::Raw) {
        throw std::runtime_error("Trying to run event model with raw data.");
    }
    const int n = RowCount(raw.size(), "samples");
    if (n < 1) {
        return MatView<float>();
    }
    // The view is fetched after Reserve so that it cannot refer to storage from before the call.
    Reserve(n);
    fillRawInput(raw, GetInputView());
    return Run(n);
}

void NNRunner::fillRawInput(const VecView<const float>& raw, const MatView<float>& input) {
    if (normaliseRaw) {
        computeFeaturesRaw(raw, input);
        return;
    }
    const std::uint64_t n = raw.size();
    // A block copy is right only if samples and rows both lie one float apart.
    if (input.col_stride() == 1 && input.row_stride() == 1 && raw.stride() == 1) {
        std::copy_n(raw.data(), n, input.data());
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        input(i, 0) = raw[i];
    }
}

MatView<float> NNRunner::RunNetworkEvents(const VecView<const float>& mean, const VecView<const float>& stdv,
                                          const VecView<const float>& dwell) {
    if (GetCaller().featureFunction == FeatureFunction::Raw) {
        throw std::runtime_error("Trying to run raw model with event data.");
    }
    const int n = RowCount(mean.size(), "events");
    if (n < 1) {
        return MatView<float>();
    }
    Reserve(n);
    const MatView<float> input = GetInputView();
    computeFeaturesEvents(GetCaller(), mean, stdv, dwell, input, trimStart, trimEnd, eventFeatures_);
    results.Reset();
    results.posterior = Run(n);
    return results.posterior;
}

}  // namespace BasecallCore
