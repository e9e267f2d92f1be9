#pragma once
// Hands a chunk caller's chunks back in the order they were submitted,
// whatever order its runners finish them in. Used by the feeding thread
// alone.

#include <cstdint>
#include <deque>
#include <map>

#include "pipeline/ChunkData.h"

namespace BasecallPipeline {

class SubmissionOrder {
public:
    // Numbers the chunk (its chunk_id) and notes its place in the order.
    void Submit(AsyncCaller::ChunkData& chunk);
    // A chunk a runner has finished with, in any order.
    void Finished(AsyncCaller::ChunkData& chunk);
    // The oldest submitted chunk once it is finished; null while it is not,
    // and when nothing is outstanding.
    AsyncCaller::ChunkData* Next();

private:
    std::int32_t next_id_ = 0;
    std::deque<std::int32_t> submitted_;
    std::map<std::int32_t, AsyncCaller::ChunkData*> finished_;
};

}  // namespace BasecallPipeline
