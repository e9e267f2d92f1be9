#pragma once
// Viterbi decoding of transducer posteriors: per event 4^k k-mer state
// columns plus a stay column. A path may stay, step one base or step two
// bases at each event.

#include <cstdint>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

class DecoderWorkspace;

// Picks the kernel by column count (65, 257, 1025, 4097). Writes T state
// codes, T moves (0 stay, 1 one-base step, 2 longer step) and the log of
// the winning state's share of the last event's scores. Returns false,
// writing nothing, for another column count, no rows or scores that cannot
// be normalised (a later event's failure is also reported on standard
// error). The posteriors' column stride must be 1; states needs at least T
// elements and moves exactly T. The workspace, when given, keeps the
// back-pointers between calls.
bool TransducerDecode(const skua::data_wrappers::MatView<const float>& posteriors,
                      const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves,
                      float* score, bool homopolymerCorrection, float stayWeight,
                      DecoderWorkspace* workspace = nullptr);

bool TransducerDecode64(const skua::data_wrappers::MatView<const float>& posteriors,
                        const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves,
                        float* score, bool homopolymerCorrection, float stayWeight,
                        DecoderWorkspace* workspace = nullptr);
bool TransducerDecode256(const skua::data_wrappers::MatView<const float>& posteriors,
                         const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves,
                         float* score, bool homopolymerCorrection, float stayWeight,
                         DecoderWorkspace* workspace = nullptr);
bool TransducerDecode1024(const skua::data_wrappers::MatView<const float>& posteriors,
                          const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves,
                          float* score, bool homopolymerCorrection, float stayWeight,
                          DecoderWorkspace* workspace = nullptr);
bool TransducerDecode4096(const skua::data_wrappers::MatView<const float>& posteriors,
                          const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves,
                          float* score, bool homopolymerCorrection, float stayWeight,
                          DecoderWorkspace* workspace = nullptr);

}  // namespace BasecallCore
