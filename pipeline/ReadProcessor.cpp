/*
 * Measures the level and spread of a read's signal and writes them into the read holder.
 * Preprocess branches on the read's dimension, sets each template segment to the whole duration
 * and stores the median and MAD in picoamperes. ScaledLevel converts the raw numbers from
 * medianAndMad, which runs SelectMedian twice: on the samples, then on their distances from the
 * median.
 */
#include "pipeline/ReadProcessor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "pipeline/ReadHolder1D.h"
#include "pipeline/ReadHolderMD.h"

namespace AsyncCaller {

namespace {

// Median by selection: the value of rank n/2, averaged with the largest value
// below it for even n.
float SelectMedian(std::vector<float>& values) {
    const std::size_t n = values.size();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    const float upper = *middle;
    if (n % 2 == 1) {
        return upper;
    }
    // nth_element has left the lower half in front of middle, unsorted, so its maximum is the
    // other middle value: 4, 1, 3, 2 gives 3 and 2, hence 2.5.
    const float lower = *std::max_element(values.begin(), middle);
    return 0.5f * (upper + lower);
}

// Level and spread of a strand in picoamperes.
std::pair<float, float> ScaledLevel(const std::vector<std::int16_t>& samples,
                                    std::int16_t digitisation_offset, float pa_scale) {
    const auto [median, mad] = medianAndMad(samples);
    // The offset moves the level but not the spread, so only the median gets it: median 500, MAD
    // 40, offset 10 and scale 0.2 give 102 and 8.
    return {(median + static_cast<float>(digitisation_offset)) * pa_scale, mad * pa_scale};
}

}  // namespace

std::pair<float, float> medianAndMad(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) {
        return {0.0f, 0.0f};
    }
    std::vector<float> values(samples.begin(), samples.end());
    const float median = SelectMedian(values);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The distances are taken from samples because the selection has reordered values.
        values[i] = std::fabs(static_cast<float>(samples[i]) - median);
    }
    return {median, SelectMedian(values)};
}

bool ReadProcessor::Preprocess(ReadHolder& read) {
    if (read.dimension == SINGLE_READ) {
        auto& single = dynamic_cast<ReadHolder1D&>(read);
        single.info.template_start = 0;
        single.info.template_length = single.info.duration;
        const auto [shift, spread] = ScaledLevel(single.raw, single.digitisation_offset, single.pa_scale);
        single.info.median = shift;
        single.info.mad = spread;
        single.info.scaling_median = shift;
        single.info.scaling_mad = spread;
        return true;
    }
    if (read.dimension == READ_PAIR) {
        auto& pair = dynamic_cast<ReadHolderMD&>(read);
        for (auto* strand : {&pair.info1, &pair.info2}) {
            strand->template_start = 0;
            strand->template_length = strand->duration;
        }
        const auto [shift1, spread1] = ScaledLevel(pair.raw1, pair.digitisation_offset, pair.pa_scale);
        pair.info1.median = shift1;
        pair.info1.mad = spread1;
        const auto [shift2, spread2] = ScaledLevel(pair.raw2, pair.digitisation_offset, pair.pa_scale);
        pair.info2.median = shift2;
        pair.info2.mad = spread2;
        return true;
    }
    throw std::runtime_error("Unrecognized read dimensionality.");
}

}  // namespace AsyncCaller
