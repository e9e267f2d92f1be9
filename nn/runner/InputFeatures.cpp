#include "nn/runner/InputFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

namespace BasecallCore {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

namespace {

// NaN sorts after every number. A plain < is not a strict weak order once
// NaNs are present, and selection algorithms may then walk off the array.
bool TotalLess(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

std::string ShapeText(const MatView<float>& m) {
    return std::to_string(m.rows()) + " x " + std::to_string(m.cols()) + " (strides " +
           std::to_string(m.row_stride()) + ", " + std::to_string(m.col_stride()) + ")";
}

}  // namespace

void computeFeaturesRaw(const VecView<const float>& samples, const MatView<float>& input) {
    const std::uint64_t n = samples.size();
    if (n < 1) {
        return;
    }
    // The scratch area is the first n floats of the matrix, which only lie
    // inside it when it has n forward-running rows.
    if (input.rows() < n || input.cols() < 1 || input.row_stride() < 1 || input.col_stride() < 1) {
        throw std::runtime_error("Input matrix of " + ShapeText(input) + " cannot take " + std::to_string(n) +
                                 " raw samples.");
    }

    float median = 0.0f;
    float mad = 0.0f;
    try {
        const VecView<float> scratch(input.data(), n, 1);
        float* first = scratch.data();
        float* last = first + n;
        std::copy(samples.begin(), samples.end(), first);
        float* middle = first + n / 2;  // the upper middle value for even n
        std::nth_element(first, middle, last, TotalLess);
        median = *middle;
        for (float* x = first; x != last; ++x) {
            *x = std::fabs(*x - median);
        }
        std::nth_element(first, middle, last, TotalLess);
        mad = *middle;
    } catch (const std::exception& e) {
        std::cerr << "Exception raised during computeFeaturesRaw: " << e.what() << "\n";
        throw;
    }

    // A chunk whose samples are mostly equal has no spread to divide by; it
    // is only centred.
    const float scale = mad == 0.0f ? 1.0f : 1.0f / (1.4826f * mad);
    for (std::uint64_t i = 0; i < n; ++i) {
        input(i, 0) = (samples[i] - median) * scale;
    }
}

void studentise(bool centre, float start, float end, const VecView<const float>& in,
                const VecView<float>& out) {
    const std::uint64_t n = in.size();
    if (out.size() < n) {
        throw std::runtime_error("Cannot standardise " + std::to_string(n) + " values into " +
                                 std::to_string(out.size()) + ".");
    }
    const float count = static_cast<float>(n);
    const float loF = start * count;
    const float hiF = count * end;
    // Outside 0 .. n the window would read beyond the column (and a NaN
    // fraction cannot be converted to an index at all).
    if (!(loF >= 0.0f && loF <= count && hiF >= 0.0f && hiF <= count)) {
        throw std::runtime_error("Standardisation window from " + std::to_string(start) + " to " +
                                 std::to_string(end) + " does not fit " + std::to_string(n) + " values.");
    }
    const std::int64_t lo = static_cast<std::int64_t>(loF);
    const std::int64_t hi = static_cast<std::int64_t>(hiF);
    const float inv = 1.0f / static_cast<float>(hi - lo);

    float sum = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
        sum += in[static_cast<std::uint64_t>(i)];
    }
    float mean = inv * sum;
    float var = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
        const float d = in[static_cast<std::uint64_t>(i)] - mean;
        var += d * d;
    }
    const float sd = std::sqrt(var * inv);
    const float scale = sd < 1e-30f ? 1.0f : 1.0f / sd;
    if (!centre) {
        mean = 0.0f;
    }
    if (n < 1) {
        return;
    }
    float s = 0.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        out[i] = (in[i] - mean) * scale;
        if (static_cast<std::int64_t>(i) >= lo && static_cast<std::int64_t>(i) < hi) {
            s += out[i];
        }
    }
    // Centre once more on the scaled window, which takes out the rounding
    // left by the first pass.
    if (centre && std::fabs(s) > 1e-30f) {
        const float shift = inv * s;
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i] -= shift;
        }
    }
}

void computeFeaturesEvents(const NNCaller& network, const VecView<const float>& mean,
                           const VecView<const float>& stdv, const VecView<const float>& dwell,
                           const MatView<float>& input, float start, float end, std::vector<float>& table) {
    const std::uint64_t n = mean.size();
    if (n < 1) {
        return;
    }
    if (stdv.size() != n || dwell.size() != n) {
        throw std::runtime_error("Event feature columns differ in size: mean " + std::to_string(n) +
                                 ", stdv " + std::to_string(stdv.size()) + ", dwell " +
                                 std::to_string(dwell.size()) + ".");
    }
    const std::int64_t before = network.windowBefore;
    const std::int64_t after = network.windowAfter;
    const std::vector<std::int32_t>& window = network.eventWindow;
    // Every offset must land in the padding around the events, or the copy
    // below would read outside the table.
    for (const std::int32_t offset : window) {
        if (before < 0 || after < 0 || -static_cast<std::int64_t>(offset) > before || offset > after) {
            throw std::runtime_error("Event window offset " + std::to_string(offset) +
                                     " lies outside the network's context of " + std::to_string(before) +
                                     " events before and " + std::to_string(after) + " after.");
        }
    }
    const std::uint64_t width = 4 * window.size();
    if (input.rows() < n || input.cols() < width) {
        throw std::runtime_error("Input matrix of " + ShapeText(input) + " cannot take " + std::to_string(n) +
                                 " event rows of " + std::to_string(width) + " features.");
    }

    const std::uint64_t tableRows =
        static_cast<std::uint64_t>(before) + n + static_cast<std::uint64_t>(after);
    table.assign(tableRows * 4, 0.0f);
    float* eventRows = table.data() + before * 4;
    auto column = [&](int c) { return VecView<float>(eventRows + c, n, 4); };

    studentise(true, start, end, mean, column(0));
    studentise(true, start, end, stdv, column(1));
    studentise(true, start, end, dwell, column(2));

    const VecView<float> step = column(3);
    switch (network.featureFunction) {
    case FeatureFunction::None: {
        // Differences of the standardised means.
        const VecView<float> level = column(0);
        step[0] = 0.0f;
        for (std::uint64_t i = 1; i < n; ++i) {
            step[i] = level[i] - level[i - 1];
        }
        studentise(false, start, end, step, step);
        break;
    }
    case FeatureFunction::Studentise:
        // Size of the jump in the raw means to the next event.
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            step[i] = std::fabs(mean[i + 1] - mean[i]);
        }
        step[n - 1] = 0.0f;
        studentise(true, start, end, step, step);
        break;
    default:
        break;
    }

    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < window.size(); ++j) {
            const float* source = eventRows + (static_cast<std::int64_t>(i) + window[j]) * 4;
            for (std::uint64_t c = 0; c < 4; ++c) {
                input(i, 4 * j + c) = source[c];
            }
        }
    }
}

void computeFeaturesEvents(const NNCaller& network, const VecView<const float>& mean,
                           const VecView<const float>& stdv, const VecView<const float>& dwell,
                           const MatView<float>& input, float start, float end) {
    std::vector<float> table;
    computeFeaturesEvents(network, mean, stdv, dwell, input, start, end, table);
}

}  // namespace BasecallCore
