/*
 * Sorts values into sparse fixed-width bins, and sets the range and bin width of each histogram
 * that a statistics record carries.
 */
#include "telemetry/TelemetryStats.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace DataSource {

TelemetryHistogram::TelemetryHistogram(float min_, float max_, float bin_width_, std::string name_)
    : min(min_), max(max_), bin_width(bin_width_), name(std::move(name_)) {}

void TelemetryHistogram::Add(float v) {
    if (std::isnan(v)) {
        return;
    }
    // Infinities are clamped as well, so they land in the first or last bin.
    const float c = std::min(max, std::max(min, v));
    // Single precision throughout: 4.95 in 0.05-wide bins lands at 4.9.
    const float quotient = (c - min) / bin_width;
    const auto index = static_cast<std::int32_t>(std::floor(quotient));
    // The key is always computed from the bin index, so values of one bin share exactly the same
    // float: 7.3 in 0.5-wide bins from 0 has index 14 and edge 7.
    const float edge = min + static_cast<float>(index) * bin_width;
    bins[edge] += 1;
}

TelemetryReadStats::TelemetryReadStats()
    : qscore_dist(0.0f, 100.0f, 0.5f, "mean_qscore"),
      speed_dist(1.0f, 1999.0f, 2.0f, "speed"),
      seq_len_events_dist(0.0f, 1000000.0f, 1000.0f, "length"),
      seq_len_bases_dist(0.0f, 1000000.0f, 1000.0f, "length"),
      seq_len_ratio_dist(0.0f, 5.0f, 0.1f, "ratio"),
      open_pore_length_dist(0.0f, 5.0f, 0.05f, "length") {}

}  // namespace DataSource
