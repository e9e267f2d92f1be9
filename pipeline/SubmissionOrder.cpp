/*
 * Queues the ids of submitted chunks, keeps finished chunks in a map by id, and releases a chunk
 * only when its id reaches the front. Submit must come before Finished, since it sets the id.
 */
#include "pipeline/SubmissionOrder.h"

namespace BasecallPipeline {

void SubmissionOrder::Submit(AsyncCaller::ChunkData& chunk) {
    chunk.chunk_id = next_id_;
    submitted_.push_back(next_id_);
    ++next_id_;
}

void SubmissionOrder::Finished(AsyncCaller::ChunkData& chunk) { finished_[chunk.chunk_id] = &chunk; }

AsyncCaller::ChunkData* SubmissionOrder::Next() {
    if (submitted_.empty()) {
        return nullptr;
    }
    const auto found = finished_.find(submitted_.front());
    if (found == finished_.end()) {
        return nullptr;
    }
    AsyncCaller::ChunkData* chunk = found->second;
    finished_.erase(found);
    submitted_.pop_front();
    return chunk;
}

}  // namespace BasecallPipeline
