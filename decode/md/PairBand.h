#pragma once
// The band of a read-pair chunk: the prior alignment of the two strands
// turned into block pairs, widened into the strand-1 blocks the joint
// decoder may pair with each strand-2 block.

#include <cstdint>
#include <utility>
#include <vector>

#include "common/views/VecView.h"
#include "decode/md/PairBlockIndex.h"

namespace BasecallMD {

// (strand-1 block, strand-2 block) pairs; in a path given to
// BandFromAlignment either member may be -1: that strand keeps its block.
using BlockPath = std::vector<std::pair<int, int>>;

// A gap-free, monotone path of block pairs through the prior alignment
// (alignment[t] is the strand-2 position matching strand-1 position
// t * step), from (0, 0) to the last block of both strands. Between two
// anchors the strand that advances more moves one block per pair and the
// other is interpolated; each segment emits its start and not its end, and
// the final pair closes the path. An empty alignment gives the last pair
// alone.
BlockPath MapAlignmentToBlocks(const skua::data_wrappers::VecView<const std::int64_t>& alignment,
                               std::uint64_t step, const PairBlockIndex& index);

// For every strand-2 block D spanned by the path, lower[D]..upper[D] is the
// range of strand-1 blocks within halfWidth of a path pair whose strand-2
// block is within halfWidth of D. Entries the path does not reach keep
// lower = rows - 1, upper = 0. Entries already in the vectors are kept and
// widened; a path that runs backwards spans no columns.
void BandFromAlignment(const BlockPath& path, int halfWidth, std::vector<int>& lower,
                       std::vector<int>& upper);

}  // namespace BasecallMD
