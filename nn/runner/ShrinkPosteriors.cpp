/*
 * Filters a chunk's network output by event, squeezing the surviving posterior rows together in
 * the memory they already occupy. A single pass reads row i and writes row j, carrying transducer
 * states and weights along and noting dropped indices. Only after the pass is the event table cut
 * by that list, its length checked against the weights, and `results.posterior` replaced by a
 * smaller view. The network must therefore have run first, leaving one posterior row per event.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/VerbosePrinters.h"
#include "common/logger/Log.h"
#include "nn/runner/NNRunner.h"

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

template <typename Depth>
void NNRunner::ShrinkPosteriors(Common::EventData<Depth>& events, int firstEvent, int lastEvent,
                                bool removeState, float threshold) {
    const NNCaller& network = GetCaller();
    const std::uint64_t n = events.size();
    const std::int64_t c = network.outputSize;
    const std::int64_t m = removeState ? c - 1 : c;
    const bool transducer = network.decodeType == DecodeType::Transducer;
    const MatView<float> posterior = results.posterior;

    // The rows are compacted in place: each output row must start no later
    // than the input row it comes from, and no row may be read past its end.
    if (n > 0) {
        if (c < 1 || static_cast<std::uint64_t>(c) > posterior.cols()) {
            throw std::runtime_error("Posterior matrix of " + std::to_string(posterior.cols()) +
                                     " columns does not hold the network's " + std::to_string(c) +
                                     " outputs.");
        }
        if (posterior.col_stride() != 1 || posterior.row_stride() < std::max<std::int64_t>(1, m)) {
            throw std::runtime_error("Posterior matrix layout cannot be compacted in place.");
        }
    }
    // Same memory as the input but with rows packed m floats apart, so any row padding disappears.
    // With m = 4 and an input stride of 8, row 3 moves from offset 24 to offset 12.
    const MatView<float> out(posterior.data(), n, static_cast<std::uint64_t>(std::max<std::int64_t>(0, m)),
                             std::max<std::int64_t>(1, m), 1);

    std::vector<std::int32_t>& removed = removedEvents_;
    removed.clear();
    std::vector<float>& weights = results.weights;
    std::vector<int>& states = results.states;
    // Transducer weights are compacted along with the states only when they
    // match the events; otherwise the check below reports them.
    const bool compactWeights = transducer && weights.size() == n;
    if (!transducer) {
        weights.clear();
    }
    // A negative start makes the window empty, so no event is removed.
    if (firstEvent < 0) {
        lastEvent = firstEvent;
    }

    // Adding threshold to each of m entries raises the row sum by this much, so dividing by s +
    // mThreshold brings the row back to a sum of one. With m = 4, threshold 0.01 and s = 0.76, an
    // entry of 0.36 becomes 0.37 / 0.80 = 0.4625.
    const float mThreshold = static_cast<float>(m) * threshold;
    std::uint64_t j = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const VecView<float> row = posterior.row(i);
        const std::int64_t index = static_cast<std::int64_t>(i);
        if (index >= firstEvent && index < lastEvent) {
            bool remove = false;
            if (transducer) {
                remove = i < states.size() && states[i] < 0;
            } else {
                // The bucket must beat every state strictly.
                std::int64_t best = 0;
                // The strict comparison keeps the earliest of equal maxima: a row of 0.4, 0.2, 0.4
                // gives column 0, and the event stays.
                for (std::int64_t col = 1; col < c; ++col) {
                    if (row[static_cast<std::uint64_t>(col)] > row[static_cast<std::uint64_t>(best)]) {
                        best = col;
                    }
                }
                remove = best == c - 1;
            }
            if (remove) {
                removed.push_back(static_cast<std::int32_t>(i));
                // Skipping the increment of j lets the next kept event take this output row.
                continue;
            }
        }
        const VecView<float> target = out.row(j);
        if (removeState) {
            // The sum must be complete before the first write, because target and row can be the
            // same memory.
            float s = 0.0f;
            for (std::int64_t col = 0; col < m; ++col) {
                s += row[static_cast<std::uint64_t>(col)];
            }
            if (!transducer) {
                weights.push_back(s);
            }
            const float norm = 1.0f / (s + mThreshold);
            for (std::int64_t col = 0; col < m; ++col) {
                const auto k = static_cast<std::uint64_t>(col);
                target[k] = (row[k] + threshold) * norm;
            }
        } else {
            // Even unchanged values must be copied, since both the stride and the row number may
            // differ.
            for (std::int64_t col = 0; col < m; ++col) {
                const auto k = static_cast<std::uint64_t>(col);
                target[k] = row[k];
            }
        }
        if (transducer) {
            if (i < states.size()) {
                states[j] = states[i];
            }
            if (compactWeights) {
                weights[j] = weights[i];
            }
        }
        ++j;
    }
    if (compactWeights) {
        weights.resize(j);
    }

    QLOG_VERBOSE << "Removing events " << DeferredVector(removed, 100);
    events.RemoveEvents(removed);
    if (events.size() != weights.size()) {
        throw std::runtime_error("Weight vector corrupted.");
    }
    // The view still points into the runner's activation buffer; only its row count, width and
    // stride change.
    results.posterior =
        MatView<float>(posterior.data(), j, static_cast<std::uint64_t>(std::max<std::int64_t>(0, m)),
                       std::max<std::int64_t>(1, m), 1);
    results.Resize(false);
}

// The template's body is visible only here, so other sources can link against just these two
// depths.
template void NNRunner::ShrinkPosteriors<Common::Deep>(Common::EventData<Common::Deep>&, int, int, bool,
                                                       float);
template void NNRunner::ShrinkPosteriors<Common::Shallow>(Common::EventData<Common::Shallow>&, int, int, bool,
                                                          float);

}  // namespace BasecallCore
