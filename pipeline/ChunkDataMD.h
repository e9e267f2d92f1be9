#pragma once
// One chunk of a read pair: matching stretches of both strands' signals with
// the local part of the strand alignment, and the pair call of them.

#include <cstdint>
#include <vector>

#include "pipeline/ChunkData.h"

namespace AsyncCaller {

class ChunkDataMD : public ChunkData {
public:
    ChunkDataMD() : ChunkData(1) {}

    void Reset() override {
        raw_offset1 = 0;
        raw_offset2 = 0;
        raw_scale1 = 1.0f;
        raw_scale2 = 1.0f;
        num_events1 = 0;
        num_events2 = 0;
        raw_data1 = nullptr;
        num_samples1 = 0;
        raw_stride1 = 1;
        raw_data2 = nullptr;
        num_samples2 = 0;
        raw_stride2 = 1;
        alignment.clear();
        alignment_step = 0;
    }

    // Each strand is fed float(sample + offset) * scale.
    std::int16_t raw_offset1 = 0;
    std::int16_t raw_offset2 = 0;
    float raw_scale1 = 1.0f;
    float raw_scale2 = 1.0f;
    std::uint64_t num_events1 = 0;
    std::uint64_t num_events2 = 0;
    // Non-owning views into the holder's two signals.
    const std::int16_t* raw_data1 = nullptr;
    std::uint64_t num_samples1 = 0;
    std::uint64_t raw_stride1 = 1;
    const std::int16_t* raw_data2 = nullptr;
    std::uint64_t num_samples2 = 0;
    std::uint64_t raw_stride2 = 1;
    // Strand-2 positions per alignment_step samples of strand 1, relative to
    // the entry at the chunk's start.
    std::vector<std::uint64_t> alignment;
    std::uint64_t alignment_step = 0;
};

}  // namespace AsyncCaller
