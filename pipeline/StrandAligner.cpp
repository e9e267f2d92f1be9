/*
 * Turns the label alignment of two strands into a sample map and two narrowed spans. Align finds
 * the first and last columns that pair a label of each strand, rejects a pair with too few of them
 * or too little agreement, and has Positions expand the columns between into sample positions.
 * Entries at the same place in the two position lists are anchors, and the map interpolates
 * linearly between them.
 */
#include "pipeline/StrandAligner.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace AsyncCaller {

namespace {

// Sample positions of the columns of one strand, with 0 before the first
// and a x (last index + 1) after the last. Columns that share an index (the
// other strand inserts there) spread over that label's samples.
std::vector<std::int64_t> Positions(const std::vector<std::int64_t>& index, std::int64_t a) {
    // With a = 5, indexes 0, 1, 1, 2 give 0, 2, 6, 8, 12, 15: a lone label sits at its middle, and
    // the two columns that share index 1 divide samples 5 to 9. The index must not be empty, as
    // back() is read at the end.
    std::vector<std::int64_t> out;
    out.reserve(index.size() + 2);
    out.push_back(0);
    std::size_t first = 0;
    while (first < index.size()) {
        std::size_t last = first;
        while (last + 1 < index.size() && index[last + 1] == index[first]) {
            ++last;
        }
        const std::int64_t r = static_cast<std::int64_t>(last - first + 1);
        const std::int64_t f = a / r;
        std::int64_t position = a * index[first] + f / 2;
        for (std::size_t k = first; k <= last; ++k) {
            out.push_back(position);
            position += f;
        }
        first = last + 1;
    }
    out.push_back(a * (index.back() + 1));
    return out;
}

}  // namespace

bool StrandAligner::Align(const PairAlignment::SymbolView& labels1, const PairAlignment::SymbolView& labels2,
                          std::uint64_t label_stride) {
    if (!aligner) {
        throw std::runtime_error("StrandAligner has no aligner.");
    }
    if (step == 0) {
        throw std::runtime_error("StrandAligner step must be at least 1.");
    }
    PairAlignment::AlignmentColumns columns;
    aligner->Align(labels1, labels2, columns);
    std::size_t c = columns.size();
    std::size_t b = columns.size();
    std::size_t equal = 0;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto [i, j] = columns[k];
        if (i != -1 && j != -1) {
            if (c == columns.size()) {
                c = k;
            }
            b = k;
            equal += labels1[static_cast<std::size_t>(i)] == labels2[static_cast<std::size_t>(j)] ? 1 : 0;
        }
    }
    const std::size_t longer = std::max(labels1.size(), labels2.size());
    agreement = longer == 0 ? 0.0f : static_cast<float>(equal) / static_cast<float>(longer);
    if (c == columns.size() || !(c < b) || agreement < min_agreement) {
        return false;
    }
    const auto a = static_cast<std::int64_t>(label_stride);
    const std::int64_t ic = columns[c].first;
    const std::int64_t jc = columns[c].second;
    const std::int64_t ib = columns[b].first;
    const std::int64_t jb = columns[b].second;
    const auto n1 = static_cast<std::int64_t>(labels1.size());
    const auto n2 = static_cast<std::int64_t>(labels2.size());

    // Both index columns over c..b, gaps filled from the column before, made
    // relative to the first aligned column.
    std::vector<std::int64_t> index1(b - c + 1);
    std::vector<std::int64_t> index2(b - c + 1);
    for (std::size_t k = c; k <= b; ++k) {
        const std::size_t at = k - c;
        // Column c pairs two labels, so the first entry is never a gap and at - 1 stays in range.
        index1[at] = columns[k].first == -1 ? index1[at - 1] : columns[k].first - ic;
        index2[at] = columns[k].second == -1 ? index2[at - 1] : columns[k].second - jc;
    }
    const std::vector<std::int64_t> p1 = Positions(index1, a);
    const std::vector<std::int64_t> p2 = Positions(index2, a);

    const auto total1 = static_cast<std::uint64_t>(a * n1);
    std::vector<std::uint64_t> map(total1 / step);
    std::size_t m = 1;
    for (std::size_t n = 0; n < map.size(); ++n) {
        const auto h = static_cast<std::int64_t>(n * step);
        // m only moves forward because h grows. It stops at the first anchor beyond h, which keeps
        // t - o above zero in the division.
        while (m < p1.size() && p1[m] <= h) {
            ++m;
        }
        const std::int64_t o = p1[m - 1];
        const std::int64_t t = m < p1.size() ? p1[m] : a * n1;
        const std::int64_t u = p2[m - 1];
        const std::int64_t v = m < p2.size() ? p2[m] : a * n2;
        // Between anchors 2 and 6 on strand 1, and 2 and 7 on strand 2, h = 5 gives 3 x 5 / 4 =
        // 3.75, cut to 3, so the entry is 5.
        const float fraction =
            static_cast<float>(h - o) * static_cast<float>(v - u) / static_cast<float>(t - o);
        map[n] = static_cast<std::uint64_t>(u + static_cast<std::int64_t>(std::trunc(fraction)));
    }

    mapping.swap(map);
    start1 = static_cast<std::uint64_t>(a * ic);
    length1 = static_cast<std::uint64_t>(a * (ib + 1) - a * ic);
    // Strand 2's labels run backwards, so its last aligned label marks the start in signal order:
    // a = 5, n2 = 100 and jb = 89 give 50.
    start2 = static_cast<std::uint64_t>(a * n2 - a * (jb + 1));
    length2 = static_cast<std::uint64_t>(a * (jb + 1) - a * jc);
    return true;
}

}  // namespace AsyncCaller
