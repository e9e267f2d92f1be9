#pragma once
// How a raw read is cut into "pass_read_1d" blocks: blocks of stride x the
// maximum block size in events samples, the last one shorter. A read that
// would need more blocks than the 16-bit block count can number, or blocks
// larger than one message can carry, is refused rather than sent with
// wrapped counts.

#include <cstdint>

namespace IpcTools {

// The most samples one RawRead1d message can carry.
constexpr std::uint32_t kMaxBlockSamples = 29'999'916;
constexpr std::uint32_t kMaxBlockCount = 65'535;

class RawReadBlocks {
public:
    RawReadBlocks(std::uint64_t read_samples, std::uint32_t stride, std::uint32_t max_block_events);

    std::uint32_t BlockLength() const { return block_length_; }
    std::uint16_t BlockCount() const { return block_count_; }
    // The samples [BlockStart(i), BlockStart(i) + BlockSamples(i)) of block i.
    std::uint32_t BlockStart(std::uint16_t index) const;
    std::uint32_t BlockSamples(std::uint16_t index) const;

private:
    std::uint32_t read_samples_ = 0;
    std::uint32_t block_length_ = 0;
    std::uint16_t block_count_ = 0;
};

}  // namespace IpcTools
