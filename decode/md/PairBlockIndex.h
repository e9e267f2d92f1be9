#pragma once
// Which block of a strand holds a signal position. A block is one posterior
// row of the network: a fixed number of samples for raw-signal models (the
// uniform form) or one detected event for event models (the cumulative
// form). Strand 0 is the first read of a pair, strand 1 the second; the
// second is decoded in its reverse-complement frame, so its blocks and
// positions are counted from the end of its signal.

#include <cstdint>
#include <vector>

#include "decode/md/EventData.h"

namespace BasecallMD {

class PairBlockIndex {
public:
    // The cumulative form without blocks; MakePairBlockIndex fills it.
    PairBlockIndex() = default;

    // Uniform form: blocks of blockSize positions; a tail shorter than one
    // block is no block. Throws std::runtime_error for a block size of 0.
    PairBlockIndex(std::uint64_t blockSize, std::uint64_t length1, std::uint64_t length2);

    // The block holding position (clamped to the strand's last position) of
    // strand 0 or 1. Throws std::runtime_error "Invalid value of strand for
    // Index() method." for another strand, and for a strand of length 0.
    std::uint64_t Index(int strand, std::uint64_t position) const;

    std::uint64_t block_size = 0;  // 0 selects the cumulative form
    std::uint64_t length1 = 0;
    std::uint64_t length2 = 0;
    std::uint64_t blocks1 = 0;
    std::uint64_t blocks2 = 0;
    // Cumulative form only: the first position of each block; strand 2's
    // blocks run from its last event to its first.
    std::vector<std::uint64_t> starts1;
    std::vector<std::uint64_t> starts2;
};

// Cumulative index over the events of both strands. Throws
// std::runtime_error for a table without events or with columns of
// different sizes.
PairBlockIndex MakePairBlockIndex(const Common::EventData<Common::Deep>& events1,
                                  const Common::EventData<Common::Deep>& events2);

}  // namespace BasecallMD
