#pragma once
// A block of bytes compressed in chunks of a fixed size, each chunk an
// independent zlib stream, packed without gaps into a buffer the caller
// provides. This is exactly what a chunked, deflate-filtered HDF5 data set
// stores per chunk, so the chunks can be written to such a data set as they
// are. Chunk k starts at the sum of the sizes of chunks 0..k-1.

#include <cstdint>
#include <vector>

#include "common/views/VecView.h"

namespace Common {

class CompressedChunks {
public:
    // Compresses input in chunks of chunkSize bytes (the last one holds the
    // rest) at the given zlib level into output. Output must hold at least
    // ChunkCount(input.size(), chunkSize) * ChunkBound(chunkSize) bytes;
    // only the pointer and size of the two views are used. The output
    // buffer must outlive this object.
    // Throws std::runtime_error for a chunk size of 0, for an output that is
    // too small (before anything is written) and when zlib fails on a chunk.
    CompressedChunks(skua::data_wrappers::VecView<const std::uint8_t> input,
                     skua::data_wrappers::VecView<std::uint8_t> output, std::uint64_t chunkSize,
                     std::int32_t level);

    // Number of chunks that byteCount bytes make at chunkSize bytes each.
    static std::uint64_t ChunkCount(std::uint64_t byteCount, std::uint64_t chunkSize);
    // Room that one compressed chunk may need: ceil(chunkSize * 1.001 + 12),
    // zlib's worst case for compress2.
    static std::uint64_t ChunkBound(std::uint64_t chunkSize);

    std::uint64_t chunkSize = 0;
    std::int32_t level = 0;
    // The packed compressed bytes (start of the output buffer, total size).
    skua::data_wrappers::VecView<std::uint8_t> compressed;
    // Compressed size of every chunk, in input order.
    std::vector<std::uint64_t> chunkSizes;
};

}  // namespace Common
