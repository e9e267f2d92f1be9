#pragma once
// One loaded model with the call settings that go with it, shared by every
// caller that uses the model.

#include <cstdint>
#include <string>

#include "nn/loader/NNLoader.h"

namespace BasecallCore {

// The call settings of a configuration. Passed as one record so that call
// sites name every value (designated initialisers in this order) and two
// settings cannot be swapped silently.
struct CallSettings {
    bool hp_correct;      // homopolymer correction of transducer decoding
    float qscore_offset;  // offset of the quality-score mapping
    float qscore_scale;   // scale of the quality-score mapping
    float temp_weight;    // weight temperature of the output layer (finite, above 0)
    float temp_bias;      // bias temperature of the softmax output (finite, above 0)
    float stay_penalty;   // stay weight of transducer decoding
};

class BasecallConfig {
public:
    // Opens, parses and checks the model file; a k-mer model must have
    // 4^k + 1 outputs with k from 3 to 6.
    BasecallConfig(std::string name, std::string model_file, const CallSettings& settings);

    BasecallConfig(const BasecallConfig&) = delete;
    BasecallConfig& operator=(const BasecallConfig&) = delete;

    std::string name;
    std::string model_file;
    NNLoader loader;
    float qscore_offset;
    float qscore_scale;
    float temp_weight;
    float temp_bias;
    float stay_penalty;
    bool hp_correct;
    bool is_raw_model;
    std::uint64_t event_stride;
    std::uint64_t label_length;
    // Used in place of event_stride for models that are not raw; set by the
    // owner after construction.
    std::uint64_t event_model_stride = 0;
};

}  // namespace BasecallCore
