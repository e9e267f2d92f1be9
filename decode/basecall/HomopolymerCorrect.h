#pragma once
// Homopolymer correction of a decoded transducer path. Runs of events that
// sit in, or stay next to, a homopolymer state (one base repeated k times)
// get their number of steps re-estimated from the posteriors: a decoder
// tends to call such runs as stays, while the posteriors of the homopolymer
// state against the stay column tell how many bases they really hold.

#include <cstdint>
#include <vector>

#include "common/views/MatView.h"
#include "common/views/VecView.h"

namespace BasecallCore {

// One kernel per k-mer length: k = 3, 4, 5, 6 (64 .. 4096 states). The
// posteriors have 4^k state columns followed by the stay column; states and
// moves (0 stay, 1 one-base step, 2 longer step) are rewritten in place.
// Throws a runtime error when the posteriors have too few rows or columns,
// there are fewer moves than states, or a state code lies outside the table.
void HomopolymerCorrect64(const skua::data_wrappers::MatView<const float>& posteriors,
                          const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves);
void HomopolymerCorrect256(const skua::data_wrappers::MatView<const float>& posteriors,
                           const skua::data_wrappers::VecView<int>& states, std::vector<std::uint8_t>& moves);
void HomopolymerCorrect1024(const skua::data_wrappers::MatView<const float>& posteriors,
                            const skua::data_wrappers::VecView<int>& states,
                            std::vector<std::uint8_t>& moves);
void HomopolymerCorrect4096(const skua::data_wrappers::MatView<const float>& posteriors,
                            const skua::data_wrappers::VecView<int>& states,
                            std::vector<std::uint8_t>& moves);

}  // namespace BasecallCore
