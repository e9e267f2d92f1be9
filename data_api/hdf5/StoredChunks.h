#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DataAPI::H5Wrapper {

// The chunks of a one-dimensional, deflated data set as they lie in the
// file. Fetching them is HDF5's work; inflating them needs none of it, so
// it can run outside the HDF5 lock, on other threads or in another process
// than the one that read the file.
struct StoredChunks {
    std::size_t chunk_bytes = 0;
    std::vector<std::vector<std::uint8_t>> stored;
    // Per chunk: bit 0 set means the deflate filter was skipped for it.
    std::vector<std::uint32_t> filter_masks;
};

// A chunk's declared size is what reading it allocates (HDF5 for a chunk
// it inflates, InflateChunks for the last one), however few bytes the file
// stores for it: four changed bytes of a layout can ask for gigabytes. A
// chunk may be larger than its data set (a writer may round its chunks up),
// but then at most this large.
constexpr std::uint64_t kMaxChunkBytesBeyondData = std::uint64_t{1} << 24;

// Whether chunks of `chunk_bytes` are read for `data_bytes` of data.
constexpr bool ChunkSizeAccepted(std::uint64_t chunk_bytes, std::uint64_t data_bytes) {
    return chunk_bytes <= data_bytes || chunk_bytes <= kMaxChunkBytesBeyondData;
}

// Inflates the chunks into `target` (total_bytes long); false when a chunk
// is corrupt, of the wrong size, or too few chunks are there, as HDF5's own
// read would fail, or when the chunks are larger than ChunkSizeAccepted
// allows.
bool InflateChunks(const StoredChunks& chunks, std::uint8_t* target, std::uint64_t total_bytes);

}  // namespace DataAPI::H5Wrapper
