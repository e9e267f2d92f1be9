/*
 * Rebuilds one contiguous buffer from separately stored chunks. Chunk k lands at offset k *
 * chunk_bytes, either copied as it is or inflated with zlib, and the first bad chunk ends the work
 * with false, leaving the chunks before it already written to the target.
 */
#include "data_api/hdf5/StoredChunks.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace DataAPI::H5Wrapper {

bool InflateChunks(const StoredChunks& chunks, std::uint8_t* target, std::uint64_t total_bytes) {
    if (chunks.chunk_bytes == 0 || !ChunkSizeAccepted(chunks.chunk_bytes, total_bytes) ||
        chunks.filter_masks.size() != chunks.stored.size() ||
        static_cast<std::uint64_t>(chunks.stored.size()) * chunks.chunk_bytes < total_bytes) {
        return total_bytes == 0;
    }
    std::vector<std::uint8_t> edge;
    for (std::size_t k = 0; k < chunks.stored.size(); ++k) {
        // With chunks of 1000 bytes and 2500 in total, chunk 2 begins at 2000 and gives 500 bytes;
        // a chunk 3 would begin past the end and is ignored.
        const std::uint64_t begin = k * chunks.chunk_bytes;
        if (begin >= total_bytes) {
            break;
        }
        const std::uint64_t wanted = std::min<std::uint64_t>(chunks.chunk_bytes, total_bytes - begin);
        const std::vector<std::uint8_t>& stored = chunks.stored[k];
        if ((chunks.filter_masks[k] & 1u) != 0) {
            if (stored.size() < wanted) {
                return false;
            }
            std::memcpy(target + begin, stored.data(), wanted);
            continue;
        }
        // HDF5 stores the edge chunk at full chunk size, chunks written ready
        // compressed (this system's own signal) hold only the rest: either way
        // only its start is data.
        std::uint8_t* out = target + begin;
        if (wanted < chunks.chunk_bytes) {
            edge.resize(chunks.chunk_bytes);
            out = edge.data();
        }
        uLongf out_size = static_cast<uLongf>(chunks.chunk_bytes);
        // out_size goes in as the room and comes back as the bytes produced: too long a stream
        // fails in zlib, too short a one fails the comparison.
        if (uncompress(out, &out_size, stored.data(), static_cast<uLong>(stored.size())) != Z_OK ||
            out_size < wanted) {
            return false;
        }
        if (out != target + begin) {
            std::memcpy(target + begin, out, wanted);
        }
    }
    return true;
}

}  // namespace DataAPI::H5Wrapper
