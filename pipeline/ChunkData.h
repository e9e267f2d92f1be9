#pragma once
// One chunk of a read holder's signal on its way through a chunk caller, with
// the chunk caller's results. Chunks pass between lists by splicing, so a
// chunk's own list position stays valid for its whole life.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace AsyncCaller {

class ChunkData;

// Owning list of chunks; destroying the list destroys the chunks.
using ChunkList = std::list<std::unique_ptr<ChunkData>>;

class ChunkData {
public:
    explicit ChunkData(std::int32_t dim) : dimension(dim) {}
    ChunkData(const ChunkData&) = delete;
    ChunkData& operator=(const ChunkData&) = delete;

    // Clears the chunk's call results.
    virtual void Reset() = 0;
    virtual ~ChunkData() = default;

    std::int32_t dimension;      // 0 single read, 1 read pair
    std::uint64_t read_tag = 0;  // tag of the holder that made the chunk
    std::int32_t chunk_id = -1;  // given by the chunk caller on submission
    std::int32_t priority = 0;
    std::uint64_t chunk_index = 0;   // position of the chunk in its read
    std::uint64_t num_chunks = 0;    // chunks of the read
    std::int64_t state_length = 0;   // bases per decoder state
    ChunkList::iterator position{};  // this chunk's node in the list holding it
    std::string sequence;
    std::string qstring;
    float pair_score = 0.0f;  // pair decoder score; 0 for single reads
};

}  // namespace AsyncCaller
