// The prior alignment of a read pair and its cutting into pair chunks.

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "pipeline/ReadHolderMD.h"

namespace AsyncCaller {

namespace {

// Gives the smallest multiple of step not below value: with step 50, 101 becomes 150 and 100 stays
// 100. The step must not be zero, which DistributeData rules out before calling.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

// Half-open range of strand-1 samples, counted from the start of the aligned template.
struct Span {
    std::uint64_t start;
    std::uint64_t end;
};

}  // namespace

bool ReadHolderMD::AlignStrands(StrandAligner& aligner) {
    const PairAlignment::SymbolView view1(labels1.empty() ? nullptr : labels1.data(), labels1.size(), 1);
    const PairAlignment::SymbolView view2(labels2.empty() ? nullptr : labels2.data(), labels2.size(), 1);
    if (!aligner.Align(view1, view2, label_stride)) {
        return false;
    }
    alignment.swap(aligner.mapping);
    alignment_step = aligner.step;
    strands_aligned = true;
    // The starts are offsets into the template as it stood, so they are added while the lengths
    // are replaced. Running this twice on one pair would shift its templates twice.
    info1.template_start += aligner.start1;
    info1.template_length = aligner.length1;
    info2.template_start += aligner.start2;
    info2.template_length = aligner.length2;
    return true;
}

ChunkList ReadHolderMD::DistributeData(std::uint64_t max_events, std::uint64_t num_chunks) {
    if (alignment.empty()) {
        throw std::runtime_error("Attempted to call DistributeData() without successful prior alignment.");
    }
    ChunkList result;
    const std::uint64_t s = model_stride;
    const std::uint64_t o = overlap * s;
    const std::uint64_t g = alignment_step;
    const std::uint64_t t1 = info1.template_length;
    const std::uint64_t t2 = info2.template_length;
    const std::uint64_t n = alignment.size();
    const std::uint64_t limit = max_events * s;
    std::uint64_t chunks = num_chunks;
    // Without a step, a stride or a chunk count nothing can be cut; the pair
    // comes back uncalled.
    if (g == 0 || s == 0 || chunks == 0 || t1 / chunks == 0) {
        return result;
    }
    std::uint64_t p = t1 / chunks;
    // A piece can reach p plus the overlap plus up to one step of rounding. Strand 2 is estimated
    // with the average length ratio of the strands. With t1 = 10000, two chunks, o = 500, g = 50
    // and a limit of 5000, 5550 is too long, so three chunks of p = 3333 are cut.
    if (g + p + o > limit ||
        static_cast<double>(t2 / chunks) / static_cast<double>(p) * static_cast<double>(g + p + o) >
            static_cast<double>(limit)) {
        ++chunks;
        p = t1 / chunks;
        if (p == 0) {
            return result;
        }
    }

    std::vector<Span> spans;
    for (std::uint64_t k = 0; k < chunks; ++k) {
        // Starts and inner ends fall on map entries, and the last piece takes the remainder of the
        // division. In the example above the spans are 0-3850, 3350-7200 and 6700-10000, so
        // neighbours share 500 samples.
        const std::uint64_t start = RoundUp(k * p, g);
        const std::uint64_t end = k + 1 < chunks ? RoundUp(k * p + p + o, g) : t1;
        spans.push_back({start, end});
    }

    // Strand-2 samples of a strand-1 range. The map is read only where it has
    // entries: rounding up to the step can pass its end.
    bool inside = true;
    // A range ending at or past the last map entry extends to the end of strand 2. A bad range
    // returns 0 and clears inside, which stays false, so callers must test the flag as well as the
    // length.
    auto span2 = [&](const Span& span, std::uint64_t& q_x, std::uint64_t& q_y) {
        const std::uint64_t x = span.start / g;
        const std::uint64_t y = std::min(span.end / g, n);
        if (x >= n || span.end < span.start) {
            inside = false;
            return std::uint64_t{0};
        }
        q_x = alignment[x];
        q_y = y == n ? t2 : alignment[y];
        if (q_y < q_x || q_y > t2) {
            inside = false;
            return std::uint64_t{0};
        }
        return q_y - q_x;
    };

    std::vector<Span> cut;
    for (const Span& span : spans) {
        std::uint64_t q_x = 0;
        std::uint64_t q_y = 0;
        const std::uint64_t length = span2(span, q_x, q_y);
        if (!inside) {
            return ChunkList();
        }
        if (length <= limit) {
            cut.push_back(span);
            continue;
        }
        // Strand 2 can run locally longer than the average ratio suggests, so such a span is
        // halved with the same overlap: 0-3850 becomes 0-2450 and 1950-3850 for o = 500. If a half
        // is still too long, the whole pair stays uncalled.
        const std::uint64_t middle = span.start + (span.end - span.start) / 2;
        const Span first{span.start, RoundUp(middle + o, g)};
        const Span second{RoundUp(middle, g), span.end};
        if (span2(first, q_x, q_y) > limit || span2(second, q_x, q_y) > limit || !inside) {
            return ChunkList();
        }
        cut.push_back(first);
        cut.push_back(second);
    }

    // Preprocess must have set median and mad, which already include the digitisation offset and
    // scale. Undoing both leaves the negated raw median: a raw median of 500 with offset 10 and
    // scale 0.25 is stored as 127.5, and 10 - 510 gives -500.
    const auto offset1 =
        static_cast<std::int16_t>(digitisation_offset - static_cast<int>(info1.median / pa_scale + 0.5f));
    const auto offset2 =
        static_cast<std::int16_t>(digitisation_offset - static_cast<int>(info2.median / pa_scale + 0.5f));
    const float scale1 = pa_scale / (1.4826f * info1.mad);
    const float scale2 = pa_scale / (1.4826f * info2.mad);

    for (std::uint64_t k = 0; k < cut.size(); ++k) {
        const Span& span = cut[k];
        std::uint64_t q_x = 0;
        std::uint64_t q_y = 0;
        const std::uint64_t count2 = span2(span, q_x, q_y);
        const std::uint64_t begin1 = info1.template_start + span.start;
        const std::uint64_t count1 = span.end - span.start;
        // Map positions on strand 2 count back from the end of its template, as the strands run in
        // opposite directions. For t2 = 9000 and positions 3000 to 6500, the view starts 2500
        // samples into the template and holds 3500.
        const std::uint64_t begin2 = info2.template_start + t2 - q_y;
        // Views stay inside their signals, whatever the segments read from the
        // files claim.
        if (!inside || begin1 + count1 > raw1.size() || begin2 + count2 > raw2.size()) {
            return ChunkList();
        }
        auto chunk = std::make_unique<ChunkDataMD>();
        chunk->read_tag = info1.read_tag;
        chunk->priority = info1.priority;
        chunk->chunk_index = k;
        chunk->num_chunks = cut.size();
        chunk->chunk_id = -1;
        chunk->raw_offset1 = offset1;
        chunk->raw_offset2 = offset2;
        chunk->raw_scale1 = scale1;
        chunk->raw_scale2 = scale2;
        chunk->raw_data1 = count1 > 0 ? raw1.data() + begin1 : nullptr;
        chunk->num_samples1 = count1;
        chunk->raw_data2 = count2 > 0 ? raw2.data() + begin2 : nullptr;
        chunk->num_samples2 = count2;
        chunk->num_events1 = count1 / s;
        chunk->num_events2 = count2 / s;
        const std::uint64_t x = span.start / g;
        const std::uint64_t y = std::min(span.end / g, n);
        chunk->alignment.reserve(y - x);
        for (std::uint64_t i = x; i < y; ++i) {
            // Positions are rebased so that each chunk's map starts at 0.
            chunk->alignment.push_back(alignment[i] - alignment[x]);
        }
        chunk->alignment_step = g;
        result.push_back(std::move(chunk));
        // The iterator to the chunk's own place exists only after insertion, and the local pointer
        // has been moved from by then.
        result.back()->position = std::prev(result.end());
    }
    return result;
}

}  // namespace AsyncCaller
