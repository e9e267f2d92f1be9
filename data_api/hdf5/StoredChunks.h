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

// Inflates the chunks into `target` (total_bytes long); false when a chunk
// is corrupt, of the wrong size, or too few chunks are there, as HDF5's own
// read would fail.
bool InflateChunks(const StoredChunks& chunks, std::uint8_t* target, std::uint64_t total_bytes);

}  // namespace DataAPI::H5Wrapper
