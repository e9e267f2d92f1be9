/*
 * Turns a prior alignment of two strands into a path of block pairs, and such a path into a band
 * of allowed strand-1 blocks per strand-2 block. MapAlignmentToBlocks converts positions to anchor
 * pairs through the block index and joins neighbouring anchors with interpolated steps.
 * BandFromAlignment then widens the limits around each pair of a path, whose members may also be
 * -1.
 */
#include "decode/md/PairBand.h"

#include <algorithm>

namespace BasecallMD {

using skua::data_wrappers::VecView;

namespace {

// Truncation toward zero of z + 0.5.
int RoundHalfUp(double z) { return static_cast<int>(z + 0.5); }

// Emits the pairs of one anchor segment: its start and every step up to,
// not including, its end.
void EmitSegment(std::pair<int, int> from, std::pair<int, int> to, BlockPath& path) {
    // Differences in 64 bits: anchors are narrowed block numbers and may lie
    // at both ends of the 32-bit range.
    const std::int64_t d1 = static_cast<std::int64_t>(to.first) - from.first;
    const std::int64_t d2 = static_cast<std::int64_t>(to.second) - from.second;
    // The strand that advances more sets the number of pairs, so neither skips a block when both
    // move forward. Equal advances take the other branch with a slope of 1.
    if (d1 < d2) {
        // Here this means that strand 2 does not advance either, so the segment emits nothing and
        // the division below never sees a zero d2.
        if (from.second >= to.second) {
            return;
        }
        // From (0, 0) to (2, 4) the slope is 0.5 and x runs 0, 0.5, 1, 1.5, which gives (0, 0),
        // (1, 1), (1, 2), (2, 3).
        const auto q = static_cast<double>(static_cast<float>(d1) / static_cast<float>(d2));
        double x = from.first;
        for (std::int64_t j = 0; j < d2; ++j) {
            path.emplace_back(RoundHalfUp(x), static_cast<int>(from.second + j));
            x += q;
        }
    } else {
        if (from.first >= to.first) {
            return;
        }
        const auto q = static_cast<double>(static_cast<float>(d2) / static_cast<float>(d1));
        double y = from.second;
        for (std::int64_t j = 0; j < d1; ++j) {
            path.emplace_back(static_cast<int>(from.first + j), RoundHalfUp(y));
            y += q;
        }
    }
}

}  // namespace

BlockPath MapAlignmentToBlocks(const VecView<const std::int64_t>& alignment, std::uint64_t step,
                               const PairBlockIndex& index) {
    BlockPath anchors;
    const std::uint64_t n = alignment.size();
    if (n > 0) {
        anchors.reserve(n + 2);
        anchors.emplace_back(0, 0);
        for (std::uint64_t t = 0; t < n; ++t) {
            anchors.emplace_back(static_cast<int>(index.Index(0, t * step)),
                                 static_cast<int>(index.Index(1, static_cast<std::uint64_t>(alignment[t]))));
        }
    }
    anchors.emplace_back(static_cast<int>(index.blocks1 - 1), static_cast<int>(index.blocks2 - 1));

    BlockPath path;
    std::pair<int, int> current = anchors.front();
    for (std::size_t a = 1; a < anchors.size(); ++a) {
        // Several alignment entries often fall into the same block pair; without the skip they
        // would be treated as segments of no length.
        if (anchors[a] == current) {
            continue;
        }
        EmitSegment(current, anchors[a], path);
        // Advances even when the segment emitted nothing, so the next one starts from the latest
        // anchor.
        current = anchors[a];
    }
    // Segments leave out their end, so the last anchor is added here; it is the whole path when
    // there is just one anchor.
    path.push_back(anchors.back());
    return path;
}

void BandFromAlignment(const BlockPath& path, int halfWidth, std::vector<int>& lower,
                       std::vector<int>& upper) {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    if (!path.empty()) {
        rows = static_cast<std::int64_t>(path.back().first) - path.front().first + 1;
        columns = static_cast<std::int64_t>(path.back().second) - path.front().second + 1;
        // A path whose last pair lies before its first spans nothing; the
        // resize below would otherwise ask for an absurd size.
        columns = std::max<std::int64_t>(columns, 0);
    }
    // New entries start as an inverted range, which the first pair to reach them replaces through
    // min and max. An empty path has 0 columns and so empties both vectors.
    lower.resize(static_cast<std::size_t>(columns), static_cast<int>(rows - 1));
    upper.resize(static_cast<std::size_t>(columns), 0);
    if (path.empty()) {
        return;
    }
    std::int64_t i = 0;
    std::int64_t j = columns - 1;
    const std::int64_t w = halfWidth;
    for (const auto& [first, second] : path) {
        // A -1 keeps the block from the pair before, so a step seen by one strand still widens the
        // band around the other's last block.
        if (first != -1) {
            i = first;
        }
        if (second != -1) {
            j = second;
        }
        if (w < 0) {
            continue;
        }
        const std::int64_t from = std::max<std::int64_t>(j - w, 0);
        const std::int64_t to = std::min<std::int64_t>(j + w, columns - 1);
        for (std::int64_t d = from; d <= to; ++d) {
            const auto col = static_cast<std::size_t>(d);
            // With halfWidth 1, the pair (5, 3) lowers the limit of columns 2 to 4 to at most 4
            // and raises their upper limit to at least 6, both clipped to 0 .. rows - 1.
            lower[col] =
                static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(lower[col], i - w)));
            upper[col] =
                static_cast<int>(std::min<std::int64_t>(rows - 1, std::max<std::int64_t>(upper[col], i + w)));
        }
    }
}

}  // namespace BasecallMD
