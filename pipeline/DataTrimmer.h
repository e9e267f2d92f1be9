#pragma once
// The read processor of the single-read callers: finds where the template
// starts (leaving adapter and stall out of basecalling) and sets the level
// and spread that the chunks are normalised with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/ReadProcessor.h"

namespace BasecallPipeline {

class DataTrimmer : public AsyncCaller::ReadProcessor {
public:
    DataTrimmer(std::uint64_t max_search_len, std::uint64_t trim_min_events, float trim_threshold,
                std::string trim_strategy, std::uint64_t dmean_win_size, float dmean_threshold,
                float jump_threshold, bool pt_scaling, float pt_median_offset, float adapter_pt_range_scale,
                float pt_required_adapter_drop, std::uint64_t pt_minimum_read_start_index,
                bool estimate_scaling, float scaling_med, float scaling_mad);

    // Trims and scales a single read in place; false when the whole signal
    // was trimmed away. Throws, leaving the read unchanged, for a read pair,
    // a signal shorter than the model stride or an unknown strategy.
    bool Preprocess(AsyncCaller::ReadHolder& read) override;

private:
    struct AdapterLevels {
        bool found = false;
        float low = 0.0f;     // polyT level
        float high = 0.0f;    // adapter maximum
        float spread = 0.0f;  // standard deviation of the polyT stretch
    };

    std::uint64_t trimDna(const std::vector<float>& means, const std::vector<std::uint64_t>& starts) const;
    std::uint64_t trimRna(const std::vector<std::int16_t>& raw) const;
    AdapterLevels detectAdapterScaling(const std::vector<float>& pa) const;

    const std::uint64_t max_search_len;
    const std::uint64_t trim_min_events;
    const float trim_threshold;
    const std::string trim_strategy;
    const std::uint64_t dmean_win_size;
    const float dmean_threshold;
    const float jump_threshold;
    const bool pt_scaling;
    const float pt_median_offset;
    const float adapter_pt_range_scale;
    const float pt_required_adapter_drop;
    const std::uint64_t pt_minimum_read_start_index;
    const bool estimate_scaling;
    const float scaling_med;
    const float scaling_mad;
};

// Median of 16-bit samples by an 8192-counter histogram (samples outside
// -4096..4095 alias); an even count gives the upper middle value unless the
// lower middle value alone holds half the samples. 0 for no samples.
float RawMedian(const std::int16_t* samples, std::size_t count);
// Median absolute deviation around `median` with the same histogram method.
float RawMad(const std::int16_t* samples, std::size_t count, float median);

}  // namespace BasecallPipeline
