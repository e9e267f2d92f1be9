#pragma once
// One chunk of a single read: a view into the holder's raw signal with its
// normalisation, and the chunk caller's call of it.

#include <cstdint>
#include <vector>

#include "pipeline/ChunkData.h"

namespace AsyncCaller {

class ChunkData1D : public ChunkData {
public:
    ChunkData1D() : ChunkData(0) {}

    // Clears the call results and normalisation; identity, strings and the
    // signal view stay.
    void Reset() override {
        raw_offset = 0;
        raw_scale = 1.0f;
        read_events = 0;
        score = 0.0f;
        mean_error = 0.0f;
        moves.clear();
        state_probs.clear();
        posteriors.clear();
        mod_probs.clear();
    }

    // The runner is fed float(sample + raw_offset) * raw_scale.
    std::int16_t raw_offset = 0;
    float raw_scale = 1.0f;
    // Non-owning view into the holder's signal, valid while it keeps it.
    const std::int16_t* raw_data = nullptr;
    std::uint64_t num_samples = 0;
    std::uint64_t raw_stride = 1;
    std::uint64_t read_events = 0;  // events of the whole read's template
    float score = 0.0f;             // decoder path score
    float mean_error = 0.0f;        // mean error probability of the called bases
    std::vector<std::int8_t> moves;
    std::vector<std::uint8_t> state_probs;  // 8 bytes per event
    std::vector<float> posteriors;
    std::vector<std::uint8_t> mod_probs;  // one byte per alphabet letter per base
};

}  // namespace AsyncCaller
