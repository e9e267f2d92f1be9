/*
 * Works out once, at construction, how many equal blocks a read needs, and refuses any cut that
 * the protocol's counts or message size cannot hold. The index methods then derive each block's
 * range from the stored length and count, without further overflow checks.
 */
#include "ipc/RawReadBlocks.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace IpcTools {

RawReadBlocks::RawReadBlocks(std::uint64_t read_samples, std::uint32_t stride,
                             std::uint32_t max_block_events) {
    // Two 32-bit factors can exceed 32 bits, so the product is taken in 64.
    const std::uint64_t length = std::uint64_t{stride} * max_block_events;
    if (length == 0) {
        throw std::runtime_error("Cannot cut a read into blocks with a stride of " + std::to_string(stride) +
                                 " and a maximum block size of " + std::to_string(max_block_events) +
                                 " events.");
    }
    if (read_samples > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("Read of " + std::to_string(read_samples) +
                                 " samples is too long to be sent to a basecall server.");
    }
    // Rounds up: 10,000 samples in blocks of 4,000 give 13,999 / 4,000 = 3. An empty read gives 0
    // blocks.
    const std::uint64_t count = (read_samples + length - 1) / length;
    if (count > kMaxBlockCount) {
        throw std::runtime_error("Read of " + std::to_string(read_samples) + " samples needs " +
                                 std::to_string(count) + " blocks of " + std::to_string(length) +
                                 " samples, more than the " + std::to_string(kMaxBlockCount) +
                                 " a read can be sent in.");
    }
    // A read shorter than one block is judged by its own length, so a large block setting alone
    // does not refuse it.
    const std::uint64_t largest = std::min(length, read_samples);
    if (largest > kMaxBlockSamples) {
        throw std::runtime_error("Blocks of " + std::to_string(largest) + " samples exceed the limit of " +
                                 std::to_string(kMaxBlockSamples) + " samples per message.");
    }
    read_samples_ = static_cast<std::uint32_t>(read_samples);
    // A length beyond 32 bits can only mean a single block, of the whole read.
    block_length_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX));
    block_count_ = static_cast<std::uint16_t>(count);
}

std::uint32_t RawReadBlocks::BlockStart(std::uint16_t index) const {
    // For an empty read every index is refused.
    if (index >= block_count_) {
        throw std::out_of_range("Block " + std::to_string(index) + " of a read of " +
                                std::to_string(block_count_) + " blocks.");
    }
    // Fits 32 bits, because the start of an existing block lies below the read's length.
    return static_cast<std::uint32_t>(std::uint64_t{index} * block_length_);
}

std::uint32_t RawReadBlocks::BlockSamples(std::uint16_t index) const {
    const std::uint32_t start = BlockStart(index);
    // Of 10,000 samples in blocks of 4,000, block 2 starts at 8,000 and gets the remaining 2,000.
    // The subtraction cannot wrap, as BlockStart has refused indexes past the end.
    return std::min(block_length_, read_samples_ - start);
}

}  // namespace IpcTools
