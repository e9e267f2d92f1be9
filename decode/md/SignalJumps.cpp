/*
 * Splits a float signal into segments wherever the sums of two adjacent windows differ by more
 * than a limit, and averages each segment from the same prefix sums that gave the scores.
 */
#include "decode/md/SignalJumps.h"

#include <cmath>
#include <stdexcept>

namespace BasecallMD {

using skua::data_wrappers::VecView;

void FindJumpBoundaries(const VecView<const float>& signal, std::uint64_t w, float f,
                        std::vector<std::int64_t>& starts, std::vector<float>& means) {
    if (w == 0) {
        // Every score would be 0; with a negative factor each position
        // would open a jump at 0 and give an empty first segment.
        throw std::runtime_error("Window length of the jump scan must be at least 1.");
    }
    starts.clear();
    means.clear();
    const std::uint64_t n = signal.size();
    if (n == 0) {
        return;
    }
    // Held in double so that window sums, taken as differences of long running totals, lose little
    // precision.
    std::vector<double> prefix(n + 1, 0.0);
    for (std::uint64_t k = 0; k < n; ++k) {
        prefix[k + 1] = prefix[k] + static_cast<double>(signal[k]);
    }
    const double limit = static_cast<double>(w) * static_cast<double>(f);

    starts.push_back(0);
    bool inJump = false;
    double best = 0.0;
    std::uint64_t bestPos = 0;
    // i + w <= n keeps the scan free of unsigned wrap-around for w > n.
    for (std::uint64_t i = w; i <= n && i + w <= n; ++i) {
        // For samples 0, 0, 5, 5 and w = 2 the prefix sums are 0, 0, 0, 5, 10, so i = 2 scores |0
        // - 0 - 10| = 10 against a limit of 2 * f.
        const double score = std::fabs(2.0 * prefix[i] - prefix[i - w] - prefix[i + w]);
        if (!inJump) {
            if (score > limit) {
                inJump = true;
                best = score;
                bestPos = i;
            }
        } else if (score < limit) {
            starts.push_back(static_cast<std::int64_t>(bestPos));
            inJump = false;
        } else if (score > best) {
            best = score;
            bestPos = i;
        }
    }
    if (inJump) {
        starts.push_back(static_cast<std::int64_t>(bestPos));
    }

    means.resize(starts.size());
    for (std::size_t b = 0; b < starts.size(); ++b) {
        const auto begin = static_cast<std::uint64_t>(starts[b]);
        // No segment is empty: a recorded position is at least w, so above 0, and a later jump
        // opens only past the one before. The divisor is therefore at least 1.
        const std::uint64_t end = b + 1 < starts.size() ? static_cast<std::uint64_t>(starts[b + 1]) : n;
        means[b] = static_cast<float>((prefix[end] - prefix[begin]) / static_cast<double>(end - begin));
    }
}

void findSignalJumps(const float* samples, std::uint64_t count, std::vector<float>& means,
                     std::vector<std::int64_t>& starts, std::uint64_t w, float f) {
    FindJumpBoundaries(VecView<const float>(samples, count, 1), w, f, starts, means);
}

}  // namespace BasecallMD
