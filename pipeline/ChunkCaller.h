#pragma once
// Calls single chunks of signal on runner threads and hands them back in
// submission order. Owned and driven by one buffered caller.

#include <cstdint>

#include "pipeline/ChunkData.h"

namespace AsyncCaller {

class ChunkCaller {
public:
    // A runner that HasIdleRunner may reserve for the next SubmitChunk. A token
    // dropped while it still names a chunk caller gives the runner back.
    struct RunnerToken {
        RunnerToken() = default;
        RunnerToken(const RunnerToken&) = delete;
        RunnerToken& operator=(const RunnerToken&) = delete;
        ~RunnerToken();

        int runner = 0;
        ChunkCaller* caller = nullptr;
    };

    explicit ChunkCaller(std::uint64_t chunk_size_events) : chunk_size(chunk_size_events) {}
    ChunkCaller(const ChunkCaller&) = delete;
    ChunkCaller& operator=(const ChunkCaller&) = delete;
    virtual ~ChunkCaller() = default;

    // Calibration used to turn error rates into quality characters.
    virtual void SetQScoreParams(float offset, float scale);
    // True when SubmitChunk would accept a chunk now.
    virtual bool HasIdleRunner(RunnerToken& token) = 0;
    virtual void ReleaseRunner(RunnerToken& token) = 0;
    // True while a submitted chunk is still being called.
    virtual bool IsBusy() = 0;
    // The chunk stays owned by the submitter; results are written into it.
    virtual void SubmitChunk(RunnerToken& token, ChunkData* chunk) = 0;
    // The oldest submitted chunk once it is finished, else null.
    virtual ChunkData* GetCompletedChunk(bool wait) = 0;

    std::uint64_t chunk_size;  // largest chunk, in events
    float qscore_offset = 0.0f;
    float qscore_scale = 1.0f;
};

}  // namespace AsyncCaller
