/*
 * Builds a configuration by loading the model and then asking the loader for the facts that
 * decoding depends on. The members are initialised in the order the class declares them, so loader
 * must stay declared after model_file, which it reads, and before is_raw_model, event_stride and
 * label_length, which are computed from it.
 */
#include "nn/loader/BasecallConfig.h"

#include <stdexcept>
#include <utility>

namespace BasecallCore {

namespace {

// The k-mer decoders have kernels for these label lengths only.
constexpr std::uint64_t kMinKmerLength = 3;
constexpr std::uint64_t kMaxKmerLength = 6;

}  // namespace

BasecallConfig::BasecallConfig(std::string name_, std::string model_file_, const CallSettings& settings)
    : name(std::move(name_)),
      model_file(std::move(model_file_)),
      loader(model_file, settings.temp_weight, settings.temp_bias),
      qscore_offset(settings.qscore_offset),
      qscore_scale(settings.qscore_scale),
      temp_weight(settings.temp_weight),
      temp_bias(settings.temp_bias),
      stay_penalty(settings.stay_penalty),
      hp_correct(settings.hp_correct),
      is_raw_model(loader.IsRawModel()),
      event_stride(loader.GetEventStride()),
      label_length(loader.GetLablLength()) {
    // Flip-flop models report a label length of 1 and so skip the range test. For the others, 1025
    // outputs give k = 5 and pass, while 17 outputs give k = 2 and are refused.
    if (loader.GetDecodeType() != DecodeType::Flipflop &&
        (label_length < kMinKmerLength || label_length > kMaxKmerLength)) {
        throw std::runtime_error("Unsupported k-mer length " + std::to_string(label_length) +
                                 ": a k-mer model needs 4^k + 1 outputs with k from " +
                                 std::to_string(kMinKmerLength) + " to " + std::to_string(kMaxKmerLength) +
                                 " (model file \"" + model_file + "\")");
    }
}

}  // namespace BasecallCore
