/*
 * Cuts a single read's signal into overlapping chunks and later stitches the called chunks into
 * one sequence with qualities, moves and per-event data. DistributeData lends each chunk a stretch
 * of raw, so that signal must stay in place while the chunks are in use. Aggregate expects the
 * called chunks in the base class's list, in chunk order. KeptEvents picks the events that survive
 * at each seam, and both GetSequenceLength and Aggregate use it, so counted and written bases rest
 * on the same ranges.
 */
#include "pipeline/ReadHolder1D.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace AsyncCaller {

namespace {

// Moves are bases added per event; a negative value adds none.
std::uint64_t MoveOf(std::int8_t move) { return move > 0 ? static_cast<std::uint64_t>(move) : 0u; }

// Bases of a whole state minus the one that event 0's own move adds.
std::uint64_t InitialBases(std::uint16_t state_length) { return state_length > 1 ? state_length - 1u : 0u; }

// The events of one chunk that the stitched call keeps: the seam lies in the
// middle of each overlap. With an odd overlap the later chunk gives up the
// larger half, so no event is kept twice. Ranges never leave the chunk.
struct KeptRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // one past the last kept event
};

KeptRange KeptEvents(std::size_t j, std::size_t n, std::uint64_t m, std::uint64_t overlap) {
    // With overlap 5 and chunks of 20 events, the first keeps events 0 to 17, a middle one 3 to 17
    // and the last 3 to 19. Events 15 to 17 of one chunk are events 0 to 2 of the next, so the
    // seam neither repeats nor loses one.
    const std::uint64_t give_end = overlap / 2;
    const std::uint64_t give_start = overlap - give_end;
    KeptRange range;
    range.first = j == 0 ? 0 : std::min(give_start, m);
    range.last = j + 1 == n ? m : (m > give_end ? m - give_end : 0);
    // A chunk shorter than its cuts would give an inverted range; this makes it empty. For a
    // middle chunk of 2 events with overlap 6, first is 2 and last rises from 0 to 2.
    range.last = std::max(range.first, range.last);
    return range;
}

const ChunkData1D& AsChunk1D(const std::unique_ptr<ChunkData>& chunk) {
    return dynamic_cast<const ChunkData1D&>(*chunk);
}

// Index into the chunk's own sequence of the first base that event `first`
// adds: a chunk's call starts with the initial bases of event 0's state.
std::uint64_t ChunkBaseIndex(const ChunkData1D& chunk, std::uint64_t first, std::uint16_t state_length) {
    // Aggregate steps over the initial bases itself when it meets event 0, so they are not skipped
    // here.
    if (first == 0) {
        return 0;
    }
    // With state_length 5, first 2 and moves 1, 0, the index is 4 + 1 + 0 = 5.
    std::uint64_t index = InitialBases(state_length);
    for (std::uint64_t e = 0; e < first; ++e) {
        index += MoveOf(chunk.moves[e]);
    }
    return index;
}

// Events of the template: the model's raw samples per step divide them.
std::uint64_t TemplateEvents(std::uint64_t template_length, std::uint64_t model_stride) {
    return model_stride == 0 ? 0 : template_length / model_stride;
}

// Raw offset that shifts a sample by the scaling median; the conversion is
// kept in range so that extreme scalings cannot overflow.
std::int16_t ChunkRawOffset(std::int16_t digitisation_offset, float scaling_median, float pa_scale) {
    const float quotient = scaling_median / pa_scale;
    // Adding 0.5 before the truncating cast rounds a positive quotient to the nearest integer:
    // median 90 at pa_scale 0.25 gives 360, so a digitisation offset of 10 becomes -350.
    double shift = static_cast<double>(quotient) + 0.5;
    // 0 / 0 yields NaN, which clamp would pass through and which has no defined integer value; it
    // counts as no shift.
    if (std::isnan(shift)) {
        shift = 0.0;
    }
    shift = std::clamp(shift, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                       static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    const std::int32_t offset = digitisation_offset - static_cast<std::int32_t>(shift);
    return static_cast<std::int16_t>(offset);
}

}  // namespace

// Swapping raw keeps its buffer at the same address, so chunks cut from other's signal still point
// at the right samples after the move.
void ReadHolder1D::takeFrom(ReadHolder1D& other) noexcept {
    MoveCommonFrom(other);
    info = other.info;
    stay_prob = other.stay_prob;
    step_prob = other.step_prob;
    skip_prob = other.skip_prob;
    posterior_columns = other.posterior_columns;
    is_calibration_strand = other.is_calibration_strand;
    calibration = other.calibration;
    barcode = other.barcode;
    front_total_trimmed = other.front_total_trimmed;
    rear_total_trimmed = other.rear_total_trimmed;
    raw.swap(other.raw);
    moves.swap(other.moves);
    state_probs.swap(other.state_probs);
    posteriors.swap(other.posteriors);
    mod_probs.swap(other.mod_probs);
    output_alphabet.swap(other.output_alphabet);
    modified_base_long_names.swap(other.modified_base_long_names);
}

ReadHolder1D::ReadHolder1D(ReadHolder1D&& other) noexcept : ReadHolder(SINGLE_READ) { takeFrom(other); }

ReadHolder1D& ReadHolder1D::operator=(ReadHolder1D&& other) noexcept {
    if (&other == this) {
        return *this;
    }
    takeFrom(other);
    // The swaps left this holder's former buffers in other; clearing drops them. Its common part
    // was already reset in takeFrom.
    other.Clear();
    return *this;
}

void ReadHolder1D::Clear() {
    info = ReadInfo();
    raw.clear();
    moves.clear();
    state_probs.clear();
    posteriors.clear();
    mod_probs.clear();
    output_alphabet.clear();
    modified_base_long_names.clear();
    posterior_columns = 0;
    stay_prob = 0.0f;
    step_prob = 0.0f;
    skip_prob = 0.0f;
    barcode = Barcoding::ArrangementDetectResult();
    front_total_trimmed = 0;
    rear_total_trimmed = 0;
}

std::uint64_t ReadHolder1D::GetNumEvents() const {
    return TemplateEvents(info.template_length, model_stride);
}

void ReadHolder1D::SetRawData(std::vector<std::int16_t>& signal, std::int16_t offset, bool take,
                              float scale) {
    ClearRawData();
    if (take) {
        raw.swap(signal);
    } else {
        raw.assign(signal.begin(), signal.end());
    }
    digitisation_offset = offset;
    pa_scale = scale;
}

ChunkList ReadHolder1D::DistributeData(std::uint64_t max_events, std::uint64_t num_chunks) {
    ChunkList result;
    const std::uint64_t events = TemplateEvents(info.template_length, model_stride);
    if (num_chunks == 0) {
        return result;
    }
    // Rounded up so that num_chunks steps cover all events: 1000 events in 4 chunks give a step of
    // 250, while 10 in 4 give 3, with 1 new event left for the last chunk.
    const auto step =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(events) / static_cast<double>(num_chunks)));
    // Chunks after the first also reach back over the overlap, so a step of 250 with overlap 50
    // needs max_events of at least 300.
    if ((num_chunks == 1 && step > max_events) || (num_chunks > 1 && overlap + step > max_events)) {
        return result;
    }

    const std::uint64_t template_samples = events * model_stride;
    const std::uint64_t template_end = info.template_start + template_samples;
    // The chunk views must lie within the signal the holder owns.
    if (raw.empty() && template_samples > 0) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    // The start is compared first so that the subtraction cannot wrap below zero; adding start and
    // length instead could overflow.
    if (!raw.empty() &&
        (info.template_start > raw.size() || template_samples > raw.size() - info.template_start)) {
        throw std::runtime_error("Read template lies outside the read's signal.");
    }

    const std::int16_t raw_offset = ChunkRawOffset(digitisation_offset, info.scaling_median, pa_scale);
    const float raw_scale = pa_scale / (1.4826f * info.scaling_mad);
    const std::uint64_t overlap_samples = overlap * model_stride;

    std::uint64_t previous_end = info.template_start;
    for (std::uint64_t k = 0; k < num_chunks; ++k) {
        const std::uint64_t end = info.template_start + std::min((k + 1) * step, events) * model_stride;
        // An earlier chunk that already reaches the end leaves the later ones no new events. With
        // 10 events in 6 chunks the step is 2 and the fifth chunk ends at 10, so the cut is
        // refused.
        if (k + 1 < num_chunks && end == template_end) {
            throw std::runtime_error("Read distribution into chunks failed.");
        }
        std::uint64_t start = info.template_start;
        if (k > 0) {
            // A chunk never reaches back before the template.
            start = previous_end - std::min(overlap_samples, previous_end - info.template_start);
        }
        auto chunk = std::make_unique<ChunkData1D>();
        chunk->read_tag = info.read_tag;
        chunk->priority = info.priority;
        chunk->chunk_index = k;
        chunk->num_chunks = num_chunks;
        chunk->chunk_id = -1;
        chunk->read_events = events;
        chunk->raw_data = raw.empty() ? nullptr : raw.data() + start;
        chunk->num_samples = end - start;
        chunk->raw_stride = 1;
        chunk->raw_offset = raw_offset;
        chunk->raw_scale = raw_scale;
        result.push_back(std::move(chunk));
        result.back()->position = std::prev(result.end());
        previous_end = end;
    }
    return result;
}

std::uint64_t ReadHolder1D::GetSequenceLength() const {
    if (chunks.empty()) {
        return 0;
    }
    // A lone chunk has no seam, so its own sequence gives the length; if that is empty, Aggregate
    // writes no call.
    if (chunks.size() == 1) {
        return chunks.front()->sequence.size();
    }
    std::uint64_t length = 0;
    std::size_t j = 0;
    const std::size_t n = chunks.size();
    for (const auto& item : chunks) {
        const ChunkData1D& chunk = AsChunk1D(item);
        const KeptRange range = KeptEvents(j, n, chunk.moves.size(), overlap);
        // For a first chunk with state_length 5 and kept moves 1, 0, 2 the count is 4 + 3 = 7.
        if (range.first == 0 && j == 0) {
            length += InitialBases(state_length);
        }
        for (std::uint64_t e = range.first; e < range.last; ++e) {
            length += MoveOf(chunk.moves[e]);
        }
        ++j;
    }
    return length;
}

void ReadHolder1D::Aggregate() {
    if (chunks.empty()) {
        return;
    }
    const ChunkData1D& head = AsChunk1D(chunks.front());
    // DistributeData stores the whole read's event count in each chunk, so the first one is enough
    // to size the stitched arrays.
    const std::uint64_t events = head.read_events;
    const bool with_state_probs = !head.state_probs.empty();
    const bool with_posteriors = !head.posteriors.empty();
    const bool with_mods = !head.mod_probs.empty();
    posterior_columns =
        with_posteriors && !head.moves.empty() ? head.posteriors.size() / head.moves.size() : 0;
    state_probs.assign(with_state_probs ? 8 * events : 0, 0);
    posteriors.assign(with_posteriors ? posterior_columns * events : 0, 0.0f);
    moves.assign(events, 0);

    const std::uint64_t length = GetSequenceLength();
    const std::uint64_t alphabet = output_alphabet.size();
    mod_probs.assign(with_mods ? length * alphabet : 0, 0);
    // Returning here leaves sequence empty and mean_qscore as it was, and keeps the length from
    // being a zero divisor below.
    if (length == 0) {
        return;
    }
    sequence.assign(length, 'N');
    qstring.assign(length, '!');

    std::uint64_t out_event = 0;
    std::uint64_t out_base = 0;
    std::uint64_t stays = 0, steps = 0, skips = 0;
    float error_sum = 0.0f;
    float score_sum = 0.0f;

    // Copies one base of the chunk's call to the next output position; a base
    // that the chunk did not call (a failed decode) stays 'N'.
    auto copy_base = [&](const ChunkData1D& chunk, std::uint64_t chunk_base) {
        // For a lone chunk the length comes from its sequence while the loop below follows its
        // moves; bases the moves ask for beyond that length are dropped.
        if (out_base >= length) {
            return;
        }
        if (chunk_base < chunk.sequence.size() && chunk_base < chunk.qstring.size()) {
            sequence[out_base] = chunk.sequence[chunk_base];
            qstring[out_base] = chunk.qstring[chunk_base];
        }
        if (with_mods && alphabet > 0 && (chunk_base + 1) * alphabet <= chunk.mod_probs.size()) {
            std::copy_n(chunk.mod_probs.begin() + static_cast<std::ptrdiff_t>(chunk_base * alphabet),
                        alphabet, mod_probs.begin() + static_cast<std::ptrdiff_t>(out_base * alphabet));
        }
        ++out_base;
    };

    std::size_t j = 0;
    const std::size_t n = chunks.size();
    for (const auto& item : chunks) {
        const ChunkData1D& chunk = AsChunk1D(item);
        const KeptRange range = KeptEvents(j, n, chunk.moves.size(), overlap);
        const std::uint64_t bases_before = out_base;
        std::uint64_t chunk_base = ChunkBaseIndex(chunk, range.first, state_length);
        for (std::uint64_t e = range.first; e < range.last; ++e) {
            if (e == 0) {
                // Event 0 emits a whole state; only the read's first chunk supplies
                // those leading bases, later chunks' copies lie in the overlap.
                for (std::uint64_t b = 0; b < InitialBases(state_length); ++b, ++chunk_base) {
                    if (j == 0) {
                        copy_base(chunk, chunk_base);
                    }
                }
            }
            const std::uint64_t move = MoveOf(chunk.moves[e]);
            for (std::uint64_t b = 0; b < move; ++b, ++chunk_base) {
                copy_base(chunk, chunk_base);
            }
            // Kept ranges add up to the read: 1000 events in 4 chunks with overlap 50 give 225 +
            // 250 + 250 + 275. The check protects the arrays should the chunks hold more moves
            // than that.
            if (out_event < events) {
                moves[out_event] = chunk.moves[e];
                if (with_state_probs && (e + 1) * 8 <= chunk.state_probs.size()) {
                    std::copy_n(chunk.state_probs.begin() + static_cast<std::ptrdiff_t>(e * 8), 8,
                                state_probs.begin() + static_cast<std::ptrdiff_t>(out_event * 8));
                }
                if (with_posteriors && (e + 1) * posterior_columns <= chunk.posteriors.size()) {
                    std::copy_n(
                        chunk.posteriors.begin() + static_cast<std::ptrdiff_t>(e * posterior_columns),
                        posterior_columns,
                        posteriors.begin() + static_cast<std::ptrdiff_t>(out_event * posterior_columns));
                }
                ++out_event;
            }
            // Negative moves and moves above 2 enter none of the three counts, so the
            // probabilities below can sum to less than 1.
            switch (chunk.moves[e]) {
            case 0:
                ++stays;
                break;
            case 1:
                ++steps;
                break;
            case 2:
                ++skips;
                break;
            default:
                break;
            }
        }
        // Weights each chunk's error by the bases it contributed: 300 bases at 0.1 and 100 at 0.02
        // give 32 / 400 = 0.08 for the read.
        error_sum += chunk.mean_error * static_cast<float>(out_base - bases_before);
        score_sum += chunk.score;
        ++j;
    }

    const float mean_error = error_sum / static_cast<float>(length);
    // With scale 1 and offset 0, an error of 0.08 gives about 10.97; an error of 0 gives infinity,
    // which the upper limit below turns into 90.
    float qscore = -10.0f * std::log10(mean_error) * qscore_scale + qscore_offset;
    if (std::isnan(qscore)) {
        qscore = 1.0f;
    }
    mean_qscore = std::max(1.0f, std::min(qscore, 90.0f));
    strand_score = score_sum / static_cast<float>(events);
    const float per_event = moves.empty() ? 0.0f : 1.0f / static_cast<float>(moves.size());
    stay_prob = static_cast<float>(stays) * per_event;
    step_prob = static_cast<float>(steps) * per_event;
    skip_prob = static_cast<float>(skips) * per_event;

    if (u_substitution) {
        std::replace(sequence.begin(), sequence.end(), 'T', 'U');
    }
    // Only the two strings are turned round; moves, state_probs, posteriors and mod_probs keep the
    // order in which they were stitched.
    if (reverse_sequence) {
        std::reverse(sequence.begin(), sequence.end());
        std::reverse(qstring.begin(), qstring.end());
    }
}

}  // namespace AsyncCaller
