#pragma once
// Decoding of non-transducer posteriors: 4^k k-mer state columns per event
// (the bucket column already removed). Transition estimation, a simple
// Viterbi decoder without transition probabilities and moves from states.

#include <cstdint>

#include "common/views/MatView.h"
#include "common/views/VecView.h"
#include "nn/layers/TransProbs.h"

namespace BasecallCore {

class DecoderWorkspace;

// Row i of transitions (i < T-1) gets the posterior probabilities of a stay,
// a one-base step and a two-base step between events i and i+1, weighted
// with the prior (estimated from the posteriors first unless it is fixed).
// Row T-1 is left alone. Throws a runtime error when the transition matrix
// has fewer than T-1 rows or 3 columns.
void EstimateTransProbs(const skua::data_wrappers::MatView<const float>& posteriors, TransProbs prior,
                        const skua::data_wrappers::MatView<float>& transitions);

// Most probable state path with stays, one- and two-base steps of weight 1
// and a jump from the best state of weight 1e-5. The kernel is picked by the
// column count (64, 256, 1024, 4096); another count, no rows or a failed
// normalisation return false (the last with score 0). The posteriors' column
// stride must be 1 and states needs at least T elements.
bool SimpleDecode(const skua::data_wrappers::MatView<const float>& posteriors,
                  const skua::data_wrappers::VecView<int>& states, float* score,
                  DecoderWorkspace* workspace = nullptr);

bool SimpleDecode64(const skua::data_wrappers::MatView<const float>& posteriors,
                    const skua::data_wrappers::VecView<int>& states, float* score,
                    DecoderWorkspace* workspace = nullptr);
bool SimpleDecode256(const skua::data_wrappers::MatView<const float>& posteriors,
                     const skua::data_wrappers::VecView<int>& states, float* score,
                     DecoderWorkspace* workspace = nullptr);
bool SimpleDecode1024(const skua::data_wrappers::MatView<const float>& posteriors,
                      const skua::data_wrappers::VecView<int>& states, float* score,
                      DecoderWorkspace* workspace = nullptr);
bool SimpleDecode4096(const skua::data_wrappers::MatView<const float>& posteriors,
                      const skua::data_wrappers::VecView<int>& states, float* score,
                      DecoderWorkspace* workspace = nullptr);

// One move per event: 0 for a repeated state when staysOnRepeat is set,
// otherwise the smallest number of new bases (1 .. k) that joins the two
// k-mers. Returns 1 plus the sum of the moves written. k must not exceed 15;
// moves needs as many elements as states.
std::int32_t MovesFromStates(const skua::data_wrappers::VecView<const int>& states,
                             const skua::data_wrappers::VecView<std::int8_t>& moves, int k,
                             bool staysOnRepeat);
std::int32_t MovesFromStates(const skua::data_wrappers::VecView<const int>& states,
                             const skua::data_wrappers::VecView<std::uint8_t>& moves, int k,
                             bool staysOnRepeat);

}  // namespace BasecallCore
