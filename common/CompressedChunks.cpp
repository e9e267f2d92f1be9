/*
 * Splits the input into fixed-size pieces, compresses them one by one and lays the results end to
 * end in the caller's buffer. All the work happens in the constructor: ChunkCount and ChunkBound
 * give the worst-case room, which is checked before the first write. The loop then fills
 * chunkSizes, the only record of where one stream ends and the next begins.
 */
#include "common/CompressedChunks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <zlib.h>

namespace Common {

namespace {

const char* const kBufferTooSmall = "Compressed buffer not large enough for input data.";

}  // namespace

std::uint64_t CompressedChunks::ChunkCount(std::uint64_t byteCount, std::uint64_t chunkSize) {
    if (chunkSize == 0) {
        throw std::runtime_error("Compression chunk size cannot be zero.");
    }
    // Integer ceiling: the same as the double-precision ceiling for every
    // size that double holds exactly, and never short for larger ones.
    return byteCount / chunkSize + (byteCount % chunkSize != 0 ? 1 : 0);
}

std::uint64_t CompressedChunks::ChunkBound(std::uint64_t chunkSize) {
    const double bound = std::ceil(static_cast<double>(chunkSize) * 1.001 + 12.0);
    // 2^64 and above has no unsigned 64-bit form; no buffer could hold it.
    if (!(bound < 18446744073709551616.0)) {
        throw std::runtime_error(kBufferTooSmall);
    }
    // Converting a double of 2^64 or more to an integer is undefined, so the check above must come
    // first.
    return static_cast<std::uint64_t>(bound);
}

CompressedChunks::CompressedChunks(skua::data_wrappers::VecView<const std::uint8_t> input,
                                   skua::data_wrappers::VecView<std::uint8_t> output,
                                   std::uint64_t chunkSize_, std::int32_t level_)
    : chunkSize(chunkSize_), level(level_) {
    const std::uint64_t inputBytes = input.size();
    const std::uint64_t count = ChunkCount(inputBytes, chunkSize);
    const std::uint64_t bound = ChunkBound(chunkSize);
    std::uint64_t needed = 0;
    // A wrapped product could pass for a small one, hence the overflow test. With 10 input bytes
    // in chunks of 4, count is 3, bound is ceil(16.004) = 17 and the output needs 51 bytes.
    if (__builtin_mul_overflow(count, bound, &needed) || output.size() < needed) {
        throw std::runtime_error(kBufferTooSmall);
    }
    if (count == 0) {
        compressed = skua::data_wrappers::VecView<std::uint8_t>(output.data(), 0, 1);
        return;
    }

    chunkSizes.reserve(count);
    std::vector<Bytef> scratch(bound);
    std::uint64_t total = 0;
    for (std::uint64_t offset = 0; offset < inputBytes;) {
        const std::uint64_t length = std::min(chunkSize, inputBytes - offset);
        // compress2 reads this as the room in scratch and overwrites it with the compressed size,
        // so it is set afresh for each chunk.
        uLongf destLength = bound;
        const int result = compress2(scratch.data(), &destLength, input.data() + offset, length, level);
        // A failed chunk must never be stored as if it had succeeded.
        if (result != Z_OK) {
            throw std::runtime_error("Compression of data chunk " + std::to_string(chunkSizes.size()) +
                                     " failed with zlib error " + std::to_string(result) + ".");
        }
        chunkSizes.push_back(destLength);
        std::memcpy(output.data() + total, scratch.data(), destLength);
        total += destLength;
        offset += length;
    }
    compressed = skua::data_wrappers::VecView<std::uint8_t>(output.data(), total, 1);
}

}  // namespace Common
