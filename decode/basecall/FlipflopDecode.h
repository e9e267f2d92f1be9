#pragma once
// Decoding of flip-flop transition scores. Per event a flip-flop model gives
// the log-scores of the 40 allowed transitions of an eight-state model (a
// flip and a flop state per base), followed by the network's modified-base
// columns. Columns 8b + s: state s into flip b; 32 + b: flip b into flop b;
// 36 + b: flop b staying.

#include <cstdint>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

class DecoderWorkspace;

// The vector kernels of the recursions below: the widest the processor has,
// or those of processors without AVX-512 (AVX2 or SSE), whose results differ
// by rounding. The choice is there so that both are tested on one machine.
enum class FlipflopKernels { Widest, NoAvx512 };

// Log of the total score of all paths (forward algorithm in double
// precision). Throws "Unexpected size of posterior matrix." unless the
// matrix has 40 + modColumns columns.
double FlipflopForwardScore(std::int32_t modColumns,
                            const skua::data_wrappers::MatView<const float>& posteriors,
                            FlipflopKernels kernels = FlipflopKernels::Widest);

// Forward-backward in single precision. Writes per event the probability of
// each base into qdata (T x 4) and of each of the eight states, scaled to
// 0 .. 255, into stateBytes (8T elements); the 40 transition columns are
// overwritten with the joint log-score of their transition. Events whose
// total is zero or not finite get qdata 0.25 and state bytes 0.
void FlipflopPosteriors(std::int32_t modColumns, const skua::data_wrappers::MatView<float>& posteriors,
                        const skua::data_wrappers::MatView<float>& qdata,
                        skua::data_wrappers::VecView<std::uint8_t> stateBytes,
                        DecoderWorkspace* workspace = nullptr,
                        FlipflopKernels kernels = FlipflopKernels::Widest);

// Best path of flip-flop states 0 .. 7 (Viterbi, single precision) into the
// first T entries of states. Always returns 0.0: the path score is not
// reported.
float FlipflopDecode(std::int32_t modColumns, const skua::data_wrappers::MatView<const float>& posteriors,
                     std::vector<std::int32_t>& states, DecoderWorkspace* workspace = nullptr);

}  // namespace BasecallCore
