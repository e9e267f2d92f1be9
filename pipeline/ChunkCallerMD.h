#pragma once
// The chunk callers of read pairs. Besides the chunk-caller interface they
// carry the event-detection settings that the buffered caller writes for
// event models and that the pair chunk call reads.

#include <cstdint>

#include "pipeline/ChunkCaller.h"

namespace BasecallPipeline {

class ChunkCallerMD : public AsyncCaller::ChunkCaller {
public:
    explicit ChunkCallerMD(std::uint64_t chunk_size_events) : AsyncCaller::ChunkCaller(chunk_size_events) {}
    ~ChunkCallerMD() override = default;

    // Written during set-up, before the first chunk is submitted; read by the
    // workers afterwards.
    std::uint64_t window_length1 = 0;
    std::uint64_t window_length2 = 0;
    float threshold1 = 0.0f;
    float threshold2 = 0.0f;
    float peak_height = 0.0f;
};

}  // namespace BasecallPipeline
