// Joining the chunk calls of a read pair. Neighbouring chunks overlap, so
// the end of each call is aligned with the start of the next and both are
// cut at the longest run of identical aligned bases.

#include <cmath>
#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "pair_align/FastAlign.h"
#include "pipeline/ReadHolderMD.h"

namespace AsyncCaller {

namespace {

using PairAlignment::AlignmentColumns;
using PairAlignment::SymbolView;

// The codes index the 4 by 4 score table in Aggregate, so they must stay within 0 to 3.
std::int32_t BaseCode(char base) {
    switch (base) {
    case 'C':
        return 1;
    case 'G':
        return 2;
    case 'T':
        return 3;
    default:
        return 0;  // 'A' and anything else
    }
}

// The caller must ensure that first + count lies within the sequence; Aggregate checks both
// lengths against k before calling.
void Encode(const std::string& sequence, std::size_t first, std::size_t count,
            std::vector<std::int32_t>& out) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = BaseCode(sequence[first + i]);
    }
}

}  // namespace

// Chunks are joined in list order, so neighbours in the list must be neighbours in the read. Each
// failure leaves an empty sequence and a zero score, and keeps the chunks; they are released only
// after a complete join.
void ReadHolderMD::Aggregate() {
    sequence.clear();
    qstring.clear();
    strand_score = 0.0f;
    mean_qscore = 0.0f;
    const std::string pair = "('" + info1.read_id + "', '" + info2.read_id + "').";
    if (chunks.empty()) {
        QLOG_INFO << "No chunks received for read pair " << pair;
        return;
    }
    const std::string opening = "Chunk aggregation failed for read pair " + pair;
    std::uint64_t bases = 0;
    std::uint64_t events = 0;
    for (const auto& chunk : chunks) {
        if (chunk->sequence.empty()) {
            QLOG_INFO << opening << " One or more chunks could not be basecalled.";
            return;
        }
        bases += chunk->sequence.size();
        const auto& md = static_cast<const ChunkDataMD&>(*chunk);
        events += md.num_events1 + md.num_events2;
    }
    auto fail = [&](const std::string& reason) {
        QLOG_INFO << opening << reason;
        sequence.clear();
        qstring.clear();
        strand_score = 0.0f;
    };

    // Bases that `overlap` events are expected to carry; chunks without
    // events give no overlap rather than an undefined conversion of NaN.
    std::uint64_t k = 0;
    // Events are counted on both strands but each base once, hence the factor of two. For 900
    // bases from 3600 events the rate is 0.5, and an overlap of 100 events gives k = 50 bases.
    if (events > 0) {
        const float per_event = static_cast<float>(bases * 2) / static_cast<float>(events);
        k = static_cast<std::uint64_t>(per_event * static_cast<float>(overlap));
    }
    std::vector<std::int32_t> table(16, -100);
    for (int b = 0; b < 4; ++b) {
        // Entries 0, 5, 10 and 15 are the diagonal, so identical bases score 100 and different
        // ones -100.
        table[static_cast<std::size_t>(b * 5)] = 100;
    }
    const PairAlignment::ScoreMatrixView matrix(table.data(), 4, 4);
    PairAlignment::FastAlign aligner(matrix, {100, 100, 150, 150, 100, 100, 150, 150},
                                     static_cast<int>(std::min<std::uint64_t>(k, 1u << 30)));

    const std::size_t count = chunks.size();
    std::vector<std::size_t> start(count, 0);
    std::vector<std::size_t> end(count, 0);
    std::vector<std::int32_t> tail;
    std::vector<std::int32_t> head;
    AlignmentColumns columns;
    auto it = chunks.begin();
    end[0] = (*it)->sequence.size();
    for (std::size_t c = 1; c < count; ++c) {
        const std::string& prev = (*it)->sequence;
        ++it;
        const std::string& cur = (*it)->sequence;
        // Besides rejecting short calls, this keeps prev.size() - k below from wrapping around.
        if (prev.size() < k || cur.size() < k) {
            fail(" Chunk sequence was shorter than the overlap.");
            return;
        }
        Encode(prev, prev.size() - k, k, tail);
        Encode(cur, 0, k, head);
        columns.clear();
        aligner.Align(SymbolView(tail), SymbolView(head), columns);
        const std::string not_enough = " Not enough consecutive perfect matches found (needed 1, found 0).";
        if (columns.empty()) {
            // Picks the reason the checks below would give for an alignment without paired bases:
            // the span test fails when k / 2 is above zero, otherwise no match is found.
            fail(k / 2 > 0 ? " Bad alignment of overlap sections." : not_enough);
            return;
        }
        long first = -1;
        long last = -1;
        for (std::size_t col = 0; col < columns.size(); ++col) {
            if (columns[col].first != -1 && columns[col].second != -1) {
                if (first < 0) {
                    first = static_cast<long>(col);
                }
                last = static_cast<long>(col);
            }
        }
        // The first and last columns that pair two bases must lie at least k / 2 columns apart, 25
        // for k = 50. Without any paired column the distance is 0.
        if (last - first < static_cast<long>(k / 2)) {
            fail(" Bad alignment of overlap sections.");
            return;
        }
        std::size_t best_start = 0;
        std::size_t best_length = 0;
        std::size_t run_start = 0;
        std::size_t run_length = 0;
        for (std::size_t col = 0; col < columns.size(); ++col) {
            const auto [i, j] = columns[col];
            // A gap, marked by -1 on either side, or a mismatch ends the run.
            const bool match =
                i != -1 && j != -1 && tail[static_cast<std::size_t>(i)] == head[static_cast<std::size_t>(j)];
            if (!match) {
                run_length = 0;
                continue;
            }
            if (run_length == 0) {
                run_start = col;
            }
            ++run_length;
            // The strict comparison keeps the earliest of equally long runs.
            if (run_length > best_length) {
                best_length = run_length;
                best_start = run_start;
            }
        }
        if (best_length == 0) {
            fail(not_enough);
            return;
        }
        // The cut falls at the first base of the run, which is taken from the later chunk, so it
        // is neither lost nor doubled. With 450 bases in prev, k = 50, i = 20 and j = 18, prev is
        // kept up to base 420 and cur from base 18.
        const auto [i, j] = columns[best_start];
        start[c] = static_cast<std::size_t>(j);
        end[c - 1] = prev.size() - k + static_cast<std::size_t>(i);
        // Inner chunks get their end from the next pass, when they are prev; the last one has no
        // successor and is kept to its end.
        if (c + 1 == count) {
            end[c] = cur.size();
        }
    }

    std::uint64_t total = 0;
    std::size_t c = 0;
    for (const auto& chunk : chunks) {
        // The two cuts of a middle chunk can cross. A call of 60 bases with k = 50 that starts at
        // 30 and is cut at i = 10 would end at 20. The parts appended so far are then discarded by
        // fail.
        if (start[c] >= end[c] || chunk->sequence.size() < end[c]) {
            fail(" Inconsistent alignment of overlap sections.");
            return;
        }
        sequence.append(chunk->sequence, start[c], end[c] - start[c]);
        qstring.append(chunk->qstring, start[c],
                       std::min(end[c], chunk->qstring.size()) - std::min(start[c], chunk->qstring.size()));
        strand_score += chunk->pair_score;
        total += chunk->sequence.size();
        ++c;
    }
    // The divisor counts every base of the chunk calls, including those cut away in the overlaps.
    // It cannot be zero, as empty calls were rejected above.
    strand_score /= static_cast<float>(total);
    if (!qstring.empty()) {
        double sum = 0.0;
        for (const char q : qstring) {
            // Error probabilities are averaged, not scores, so poor bases weigh more: scores 10
            // and 20 give 0.1 and 0.01, whose mean of 0.055 is a score of about 12.6.
            sum += std::pow(10.0, -(static_cast<double>(q) - 33.0) / 10.0);
        }
        mean_qscore = static_cast<float>(-10.0 * std::log10(sum / static_cast<double>(qstring.size())));
    }
    chunks.clear();
}

}  // namespace AsyncCaller
