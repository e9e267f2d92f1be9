/*
 * Finds how many leading samples of a single read to leave out and works out the median and spread
 * used to normalise the rest. Preprocess checks the read, runs the search named by the strategy
 * string and writes the outcome to the read's info; the raw samples stay as they are. The dna
 * search compares block means with a threshold taken from the end of the read, while the rna
 * search cuts the raw signal into segments and looks for a jump in level. The settings are const
 * and the helpers keep no state between calls.
 */
#include "pipeline/DataTrimmer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "pipeline/ReadHolder1D.h"

namespace BasecallPipeline {

namespace {

constexpr std::size_t HISTOGRAM_SIZE = 8192;
constexpr std::size_t GROUP_SIZE = 256;

using Histogram = std::array<std::uint32_t, HISTOGRAM_SIZE>;

// The histogram counter holding the median, with the even-count rule that
// averages the two middle counters when the lower one alone holds half.
float HistogramMedian(const Histogram& counts, std::size_t total) {
    // Without this, half would be 0 and the empty counter 0 would pass as holding half the
    // samples.
    if (total == 0) {
        return 0.0f;
    }
    const std::size_t half = total / 2;
    std::size_t running = 0;
    std::size_t group = 0;
    // Whole groups are skipped first, so the fine scan starts close to its goal. It stops at the
    // counter holding rank total / 2, counted from 0.
    for (; group < HISTOGRAM_SIZE / GROUP_SIZE; ++group) {
        std::size_t group_total = 0;
        for (std::size_t i = 0; i < GROUP_SIZE; ++i) {
            group_total += counts[group * GROUP_SIZE + i];
        }
        if (running + group_total > half) {
            break;
        }
        running += group_total;
    }
    std::size_t j = group * GROUP_SIZE;
    for (; j < HISTOGRAM_SIZE; ++j) {
        running += counts[j];
        if (running > half) {
            break;
        }
    }
    if (total % 2 == 0 && j > 0) {
        // Steps over empty counters to the next lower value present. Samples 3, 3, 5, 5 have half
        // = 2 and j = 5; counter 3 holds 2, so the result is 4. Samples 1, 3, 5, 7 also stop at j
        // = 5, but counter 3 holds 1, so the result is 5.
        std::size_t k = j - 1;
        while (k > 0 && counts[k] == 0) {
            --k;
        }
        if (counts[k] == half) {
            return static_cast<float>(k + j) / 2.0f;
        }
    }
    return static_cast<float>(j);
}

float Mean(const std::vector<float>& values, std::size_t count) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        sum += values[i];
    }
    return sum / static_cast<float>(count);
}

float PopulationStdev(const std::vector<float>& values, std::size_t count) {
    const float mean = Mean(values, count);
    float squares = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        squares += values[i] * values[i];
    }
    const float variance = squares / static_cast<float>(count) - mean * mean;
    return std::sqrt(variance);
}

// Median by selection; for an even count the mean of the value of rank n/2
// and the largest value below it.
float SelectMedian(std::vector<float>& values) {
    const std::size_t n = values.size();
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    // nth_element leaves nothing larger than *middle in front of it, so the largest value there
    // has rank n / 2 - 1 and no full sort is needed. The caller's vector is reordered and must not
    // be empty. 4, 1, 3, 2 gives 0.5 * (3 + 2) = 2.5.
    std::nth_element(values.begin(), middle, values.end());
    if (n % 2 == 1) {
        return *middle;
    }
    return 0.5f * (*middle + *std::max_element(values.begin(), middle));
}

// Interpolates linearly between ranks. The vector is a copy, so sorting leaves the caller's order
// alone; it must not be empty. With 11 values and p = 95 the position is 9.5, halfway between
// values[9] and values[10].
float Percentile(std::vector<float> values, float p) {
    std::sort(values.begin(), values.end());
    const std::size_t last = values.size() - 1;
    const auto c = static_cast<float>(last);
    const auto h = static_cast<std::size_t>((p / 100.0f) * c);
    const float f = (p * c) / 100.0f - static_cast<float>(h);
    float result = (1.0f - f) * values[h];
    if (h < last) {
        result += f * values[h + 1];
    }
    return result;
}

// Start of the first run of `run` consecutive blocks at or below the
// threshold, searching from just before the first two consecutive high
// blocks within `limit`; -1 when there is none.
std::int64_t FindThresholdRun(float threshold, const std::vector<float>& means,
                              const std::vector<std::uint64_t>& starts, std::uint32_t run,
                              std::uint32_t limit) {
    if (run == 0) {
        run = 1;  // a run of no blocks would be complete before any block is seen
    }
    const std::size_t blocks = means.size();
    // Without a high pair the search starts at block 0. limit bounds the scan for the pair, not
    // the search for the run. With threshold 5, run 2 and means 4, 4, 9, 9, 3, 3, search_start
    // becomes 2, so the low blocks 0 and 1 are passed over and starts[4] is returned.
    std::size_t search_start = 0;
    std::uint32_t high = 0;
    const std::size_t scan = std::min<std::size_t>(limit, blocks);
    for (std::size_t j = 0; j < scan; ++j) {
        high = means[j] > threshold ? high + 1 : 0;
        if (high == 2) {
            search_start = j - 1;
            break;
        }
    }
    std::uint32_t low = 0;
    for (std::size_t k = search_start; k < blocks; ++k) {
        low = means[k] <= threshold ? low + 1 : 0;
        if (low == run) {
            return static_cast<std::int64_t>(starts[k - run + 1]);
        }
    }
    return -1;
}

// Segment starts where the difference between the sums of the window before
// and the window after a position peaks above w * threshold, with the mean
// raw level of each segment.
void SegmentSignal(const std::vector<std::int16_t>& x, std::uint64_t w, float threshold,
                   std::vector<std::uint64_t>& seg_starts, std::vector<float>& levels) {
    const std::size_t n = x.size();
    // Prefix sums: sums[b] - sums[a] is the total of samples a to b - 1, so a window or segment
    // costs one subtraction whatever its length.
    std::vector<std::int64_t> sums(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        sums[i + 1] = sums[i] + x[i];
    }
    float limit_f = static_cast<float>(w) * threshold;
    // Converting NaN or an out-of-range value to an integer is undefined, so both are dealt with
    // before the cast.
    if (std::isnan(limit_f)) {
        limit_f = 0.0f;
    }
    const auto limit = static_cast<std::int64_t>(std::clamp(static_cast<double>(limit_f), -9.0e18, 9.0e18));

    seg_starts.assign(1, 0);
    bool in_peak = false;
    std::int64_t peak_max = 0;
    std::uint64_t peak_pos = 0;
    // Written as a division so that a huge w cannot wrap i + w. A signal shorter than two windows
    // stays one segment.
    if (w <= n / 2) {
        for (std::uint64_t i = w; i + w <= n; ++i) {
            // For 0, 0, 0, 10, 10, 10 with w = 2 and threshold 5, limit is 10 and g is 10, 20, 10
            // at i = 2, 3, 4. The peak opens at 3 and stays open at 4, because g must fall below
            // limit to close it.
            const std::int64_t g = std::llabs(2 * sums[i] - sums[i - w] - sums[i + w]);
            if (!in_peak) {
                if (g > limit) {
                    in_peak = true;
                    peak_max = g;
                    peak_pos = i;
                }
            } else if (g < limit) {
                seg_starts.push_back(peak_pos);
                in_peak = false;
            } else if (g > peak_max) {
                peak_max = g;
                peak_pos = i;
            }
        }
    }
    // A peak still open at the end of the signal counts too. The example above then has segments
    // starting at 0 and 3, with levels 0 and 10.
    if (in_peak) {
        seg_starts.push_back(peak_pos);
    }
    levels.resize(seg_starts.size());
    for (std::size_t j = 0; j < seg_starts.size(); ++j) {
        const std::uint64_t begin = seg_starts[j];
        const std::uint64_t end = j + 1 < seg_starts.size() ? seg_starts[j + 1] : n;
        levels[j] = static_cast<float>(sums[end] - sums[begin]) / static_cast<float>(end - begin);
    }
}

// Takes the first sufficient rise; if it lies at or beyond limit the result is 0 and later rises
// are not tried. Levels weigh the same in the deviation however long their segments are. Levels 0
// and 10 deviate by 5, so a jump_threshold of 1.5 asks for a rise of 7.5.
std::uint64_t FindLevelJump(const std::vector<float>& levels, const std::vector<std::uint64_t>& seg_starts,
                            std::uint64_t limit, float jump_threshold) {
    const float jump = jump_threshold * PopulationStdev(levels, levels.size());
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        if (levels[i + 1] - levels[i] >= jump) {
            return seg_starts[i + 1] < limit ? seg_starts[i + 1] : 0;
        }
    }
    return 0;
}

}  // namespace

float RawMedian(const std::int16_t* samples, std::size_t count) {
    Histogram counts{};
    for (std::size_t i = 0; i < count; ++i) {
        // The mask makes subtracting 4096 the same as adding it: -4096 goes to counter 0, 0 to
        // 4096 and 4095 to 8191. The return below takes the 4096 off again.
        ++counts[static_cast<std::uint32_t>(samples[i] - 4096) & (HISTOGRAM_SIZE - 1)];
    }
    if (count == 0) {
        return 0.0f;
    }
    return HistogramMedian(counts, count) - 4096.0f;
}

float RawMad(const std::int16_t* samples, std::size_t count, float median) {
    if (count == 0) {
        return 0.0f;
    }
    const auto whole = static_cast<std::int32_t>(median);
    // Counters hold whole numbers, but the median may end in .5. For 3.5, whole is 3 and half is
    // 1; samples 5 and 1 are counted as 2 and 3, and taking off half / 2 gives their true
    // deviations, 1.5 and 2.5.
    const auto half = static_cast<std::int32_t>(2.0f * (median - static_cast<float>(whole)));
    Histogram counts{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t diff = samples[i] - whole;
        const std::int32_t dev = diff > 0 ? diff : half - diff;
        ++counts[static_cast<std::uint32_t>(dev) & (HISTOGRAM_SIZE - 1)];
    }
    return HistogramMedian(counts, count) - static_cast<float>(half) / 2.0f;
}

DataTrimmer::DataTrimmer(std::uint64_t max_search_len_, std::uint64_t trim_min_events_, float trim_threshold_,
                         std::string trim_strategy_, std::uint64_t dmean_win_size_, float dmean_threshold_,
                         float jump_threshold_, bool pt_scaling_, float pt_median_offset_,
                         float adapter_pt_range_scale_, float pt_required_adapter_drop_,
                         std::uint64_t pt_minimum_read_start_index_, bool estimate_scaling_,
                         float scaling_med_, float scaling_mad_)
    : max_search_len(max_search_len_),
      trim_min_events(trim_min_events_),
      trim_threshold(trim_threshold_),
      trim_strategy(std::move(trim_strategy_)),
      dmean_win_size(dmean_win_size_),
      dmean_threshold(dmean_threshold_),
      jump_threshold(jump_threshold_),
      pt_scaling(pt_scaling_),
      pt_median_offset(pt_median_offset_),
      adapter_pt_range_scale(adapter_pt_range_scale_),
      pt_required_adapter_drop(pt_required_adapter_drop_),
      pt_minimum_read_start_index(pt_minimum_read_start_index_),
      estimate_scaling(estimate_scaling_),
      scaling_med(scaling_med_),
      scaling_mad(scaling_mad_) {}

// Returns a sample index, 0 for no trim. max_search_len counts blocks here but samples in trimRna.
std::uint64_t DataTrimmer::trimDna(const std::vector<float>& means,
                                   const std::vector<std::uint64_t>& starts) const {
    const std::size_t blocks = means.size();
    if (max_search_len == 0 || blocks <= 100) {
        return 0;
    }
    // There are more than 100 blocks, so the window fits: 150 blocks use the last 100, 1000 the
    // last 500, 50000 the last 10000.
    const std::size_t window = std::max<std::size_t>(100, std::min<std::size_t>(blocks / 2, 10000));
    std::vector<float> tail(means.end() - static_cast<std::ptrdiff_t>(window), means.end());
    const float median = SelectMedian(tail);
    for (float& value : tail) {
        value = std::fabs(value - median);
    }
    const float spread = SelectMedian(tail);
    // 1.4826 times the median absolute deviation estimates the standard deviation of normal data,
    // so trim_threshold counts deviations. Median 90, spread 5 and trim_threshold 2 give about
    // 104.8.
    const float threshold = median + (1.4826f * trim_threshold) * spread;
    const std::uint64_t limit = std::min<std::uint64_t>(max_search_len, blocks / 2);
    const std::int64_t start =
        FindThresholdRun(threshold, means, starts,
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(trim_min_events, UINT32_MAX)),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
    return start < 0 ? 0 : static_cast<std::uint64_t>(start);
}

// Works on raw integers without offset or scale, so dmean_threshold is in raw units.
std::uint64_t DataTrimmer::trimRna(const std::vector<std::int16_t>& raw) const {
    std::vector<std::uint64_t> seg_starts;
    std::vector<float> levels;
    SegmentSignal(raw, dmean_win_size, dmean_threshold, seg_starts, levels);
    const std::uint64_t limit = std::min<std::uint64_t>(max_search_len, raw.size());
    return FindLevelJump(levels, seg_starts, limit, jump_threshold);
}

DataTrimmer::AdapterLevels DataTrimmer::detectAdapterScaling(const std::vector<float>& pa) const {
    AdapterLevels levels;
    const std::size_t t = pa.size();
    if (t < 1 || t <= pt_minimum_read_start_index) {
        return levels;
    }
    float highest = -1.0f;
    float next = -1.0f;
    std::size_t drop = 0;
    bool found = false;
    // Walks backwards, next being the sample just after i. With a required drop of 30 and highest
    // at 100, v = 65 qualifies if next is 66, but not if next is 70, where the rise of 5 is too
    // steep.
    for (std::size_t i = t; i-- > 0;) {
        const float v = pa[i];
        if (v > highest && v < 200.0f) {
            highest = v;
        }
        const float rise = next - v;
        if (highest - v > pt_required_adapter_drop && rise > 0.0f && rise < 2.0f) {
            drop = i;
            found = true;
            break;
        }
        next = v;
    }
    // Both sides of the drop need at least 10 samples before their statistics are used.
    if (!found || drop < 10 || t - drop < 10) {
        return levels;
    }
    const std::vector<float> polyt(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(drop));
    const std::vector<float> adapter(pa.begin() + static_cast<std::ptrdiff_t>(drop), pa.end());
    levels.spread = PopulationStdev(polyt, polyt.size());
    levels.low = Percentile(polyt, 10.0f);
    levels.high = Percentile(adapter, 95.0f);
    levels.found = true;
    return levels;
}

bool DataTrimmer::Preprocess(AsyncCaller::ReadHolder& read) {
    if (read.dimension != AsyncCaller::SINGLE_READ) {
        throw std::runtime_error("Attempting to use DataTrimmer on multi-dimensional read.");
    }
    auto& single = dynamic_cast<AsyncCaller::ReadHolder1D&>(read);
    const std::vector<std::int16_t>& raw = single.raw;
    const std::size_t n = raw.size();
    const std::uint64_t stride = single.model_stride;
    if (n < stride) {
        throw std::runtime_error(
            "Data of length less than the model stride passed to DataTrimmer::Preprocess() method.");
    }
    // Must precede the division by stride. With the length test above it also ensures that raw
    // holds at least one sample.
    if (stride == 0) {
        throw std::runtime_error("Model stride of zero passed to DataTrimmer::Preprocess() method.");
    }
    const std::int32_t offset = single.digitisation_offset;
    const float scale = single.pa_scale;

    std::uint64_t trim = 0;
    AdapterLevels adapter;
    if (trim_strategy == "dna") {
        const std::size_t blocks = n / stride;
        std::vector<float> means(blocks);
        std::vector<std::uint64_t> starts(blocks);
        const float inverse = 1.0f / static_cast<float>(stride);
        for (std::size_t b = 0; b < blocks; ++b) {
            float sum = 0.0f;
            for (std::size_t i = b * stride; i < (b + 1) * stride; ++i) {
                sum += static_cast<float>(raw[i]);
            }
            // Same conversion as for pa below, applied once to the block mean. Samples after the
            // last whole block take no part in the search.
            means[b] = (sum * inverse + static_cast<float>(offset)) * scale;
            starts[b] = b * stride;
        }
        trim = trimDna(means, starts);
        if (pt_scaling) {
            // Covers just the part trimmed off. With trim 0 it is empty and no adapter is found.
            std::vector<float> pa(trim);
            for (std::size_t i = 0; i < trim; ++i) {
                pa[i] = static_cast<float>(raw[i] + offset) * scale;
            }
            adapter = detectAdapterScaling(pa);
        }
    } else if (trim_strategy == "rna") {
        trim = trimRna(raw);
    } else if (trim_strategy != "none") {
        throw std::runtime_error("trim_strategy not recognised: " + trim_strategy);
    }

    // The read is first written here, after the last throw of this method, which keeps a rejected
    // read unchanged.
    AsyncCaller::ReadInfo& info = single.info;
    info.template_start = trim;
    info.template_length = n > trim ? n - trim : 0;
    bool callable = true;
    if (adapter.found) {
        // With low 70, high 100, pt_median_offset 15 and adapter_pt_range_scale 6 the median is 85
        // and the mad 5.
        info.median = adapter.low + pt_median_offset;
        info.mad = (adapter.high - adapter.low) / adapter_pt_range_scale;
        info.pt_median = info.median;
        info.pt_stdv = adapter.spread;
        info.pt_mad = info.mad;
    } else {
        float median = 0.0f;
        float mad = 1.0f;
        if (trim < n) {
            median = RawMedian(raw.data() + trim, n - trim);
            mad = RawMad(raw.data() + trim, n - trim, median);
        } else {
            callable = false;
        }
        // The offset moves all samples alike, so it enters the median but not the mad. Raw median
        // 400, mad 30, offset 10 and scale 0.2 give 82 and 6.
        info.median = scale * (median + static_cast<float>(offset));
        info.mad = scale * mad;
    }
    // median and mad keep the values measured on this read even when the fixed settings are used
    // for scaling.
    info.scaling_median = estimate_scaling ? info.median : scaling_med;
    info.scaling_mad = estimate_scaling ? info.mad : scaling_mad;
    info.pt_scaled = adapter.found;
    return callable;
}

}  // namespace BasecallPipeline
