/*
 * Follows a single read through ReadHolder1D: DistributeData cuts the template into overlapping
 * chunks that point into the read's own signal, a caller fills in moves, bases and qualities, and
 * Aggregate stitches the chunks into one call. In place of a real caller, Truth invents a
 * whole-read call and copies the matching piece into a chunk, so the stitched result can be
 * compared with the original. The chunks go back to the read in order before GetSequenceLength or
 * Aggregate is used. Other tests cover moves, refused cuts, failed chunks and inconsistent chunk
 * data.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/ChunkData1D.h"
#include "pipeline/ReadHolder1D.h"

namespace {

using AsyncCaller::ChunkData1D;
using AsyncCaller::ChunkList;
using AsyncCaller::ReadHolder1D;

const ChunkData1D& Chunk(const std::unique_ptr<AsyncCaller::ChunkData>& c) {
    return dynamic_cast<const ChunkData1D&>(*c);
}

// A read of `samples` samples whose whole signal is template.
ReadHolder1D MakeRead(std::uint64_t samples, std::uint64_t stride = 5, std::uint64_t start = 0) {
    ReadHolder1D read;
    // The signal ends exactly where the template does, so a chunk that runs too far would also
    // leave the buffer.
    std::vector<std::int16_t> signal(samples + start);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<std::int16_t>(i % 1000);
    }
    read.SetRawData(signal, 10, true, 0.5f);
    read.model_stride = stride;
    read.info.template_start = start;
    read.info.template_length = samples;
    read.info.scaling_median = 40.0f;
    read.info.scaling_mad = 2.0f;
    read.info.read_tag = 77;
    read.info.priority = 1;
    return read;
}

TEST(ReadHolder1D, MovesTakeEverythingAndResetTheSource) {
    ReadHolder1D source = MakeRead(100);
    source.info.read_id = "read-1";
    source.chunks.push_back(std::make_unique<ChunkData1D>());
    source.sequence = "ACGT";
    source.qscore_scale = 2.0f;
    source.moves = {1, 0, 1};
    source.barcode.id = "bc";

    ReadHolder1D constructed(std::move(source));
    EXPECT_EQ(constructed.info.read_id, "read-1");
    EXPECT_EQ(constructed.raw.size(), 100u);
    EXPECT_EQ(constructed.chunks.size(), 1u);
    EXPECT_EQ(constructed.sequence, "ACGT");
    EXPECT_EQ(constructed.moves.size(), 3u);
    EXPECT_EQ(constructed.qscore_scale, 2.0f);
    EXPECT_EQ(constructed.pa_scale, 0.5f);
    // The move constructor leaves the source's copied fields; the exchanged
    // and common parts are empty.
    EXPECT_EQ(source.dimension, 0);
    EXPECT_EQ(source.info.read_id, "read-1");
    EXPECT_TRUE(source.raw.empty() && source.chunks.empty() && source.sequence.empty());
    EXPECT_EQ(source.pa_scale, 1.0f);
    EXPECT_EQ(source.qscore_scale, 1.0f);

    ReadHolder1D assigned;
    assigned = std::move(constructed);
    EXPECT_EQ(assigned.info.read_id, "read-1");
    EXPECT_EQ(assigned.barcode.id, "bc");
    EXPECT_EQ(assigned.chunks.size(), 1u);
    EXPECT_TRUE(constructed.info.read_id.empty());  // the assignment clears its source
    EXPECT_TRUE(constructed.barcode.id.empty());
    EXPECT_TRUE(constructed.raw.empty() && constructed.chunks.empty());
}

TEST(ReadHolder1D, EventsAndSignalTaking) {
    ReadHolder1D read;
    read.model_stride = 5;
    read.info.template_length = 4010;
    EXPECT_EQ(read.GetNumEvents(), 802u);
    read.info.template_length = 4014;
    EXPECT_EQ(read.GetNumEvents(), 802u);
    read.model_stride = 0;
    EXPECT_EQ(read.GetNumEvents(), 0u);

    std::vector<std::int16_t> signal = {1, 2, 3};
    read.SetRawData(signal, 4, false, 2.0f);
    EXPECT_EQ(signal.size(), 3u);
    read.SetRawData(signal, 4, true, 2.0f);
    EXPECT_TRUE(signal.empty());
    EXPECT_EQ(read.raw, (std::vector<std::int16_t>{1, 2, 3}));
    EXPECT_EQ(read.digitisation_offset, 4);
    EXPECT_EQ(read.pa_scale, 2.0f);
}

// 4015 samples at stride 5 are 803 events, split into shares of 402 (803 / 2 rounded up). Chunk 0
// covers events 0 to 401. Chunk 1 starts 50 events early, at 402 - 50 = 352, and runs to the end,
// 803 - 352 = 451 events. Both pointers also carry the template start of 20 samples. They are
// views into read.raw, so the read must keep its signal while the chunks are in use.
TEST(ReadHolder1D, DistributeDataWorkedExample) {
    ReadHolder1D read = MakeRead(4015, 5, 20);
    read.overlap = 50;
    ChunkList chunks = read.DistributeData(500, 2);
    ASSERT_EQ(chunks.size(), 2u);
    const ChunkData1D& first = Chunk(chunks.front());
    const ChunkData1D& second = Chunk(chunks.back());
    EXPECT_EQ(first.raw_data, read.raw.data() + 20);
    EXPECT_EQ(first.num_samples, 402u * 5);
    EXPECT_EQ(second.raw_data, read.raw.data() + 20 + 352 * 5);
    EXPECT_EQ(second.num_samples, 451u * 5);
    for (const auto& item : chunks) {
        const ChunkData1D& c = Chunk(item);
        EXPECT_EQ(c.read_events, 803u);
        EXPECT_EQ(c.num_chunks, 2u);
        EXPECT_EQ(c.read_tag, 77u);
        EXPECT_EQ(c.priority, 1);
        EXPECT_EQ(c.chunk_id, -1);
        EXPECT_EQ(c.raw_stride, 1u);
        EXPECT_EQ(c.raw_offset, 10 - 80);  // offset - int(40 / 0.5 + 0.5)
        // Together with the offset of -70 this folds two steps into one: (raw + 10) * 0.5, then
        // subtracting the median 40 and dividing by 1.4826 * 2. The median is 40 / 0.5 = 80 in raw
        // units.
        EXPECT_FLOAT_EQ(c.raw_scale, 0.5f / (1.4826f * 2.0f));
        EXPECT_EQ(c.position->get(), item.get());
    }
    EXPECT_EQ(first.chunk_index, 0u);
    EXPECT_EQ(second.chunk_index, 1u);
}

TEST(ReadHolder1D, DistributeDataRefusals) {
    ReadHolder1D read = MakeRead(4015);
    read.overlap = 50;
    EXPECT_TRUE(read.DistributeData(500, 0).empty());
    EXPECT_TRUE(read.DistributeData(802, 1).empty());  // one chunk of 803 events
    EXPECT_TRUE(read.DistributeData(451, 2).empty());  // 402 + 50 > 451
    // The limit is checked against share plus overlap, 402 + 50 = 452, although the last chunk has
    // just 451 events; 451 is therefore refused and 452 is the smallest that passes.
    EXPECT_EQ(read.DistributeData(452, 2).size(), 2u);

    ReadHolder1D tiny = MakeRead(50);  // 10 events
    tiny.overlap = 0;
    try {
        // 10 events over 8 chunks give a share of 2, so chunks 5 to 7 would have nothing left;
        // this throws where the cases above return an empty list.
        tiny.DistributeData(100, 8);  // chunk 4 would already end the template
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Read distribution into chunks failed.");
    }

    ReadHolder1D empty;
    empty.model_stride = 5;
    empty.info.template_length = 100;
    try {
        empty.DistributeData(100, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot view nullptr with size > 0");
    }
    // A template reaching past the signal is refused instead of viewed.
    ReadHolder1D beyond = MakeRead(100);
    beyond.info.template_start = 50;
    EXPECT_THROW(beyond.DistributeData(100, 1), std::runtime_error);
}

TEST(ReadHolder1D, ChunksNeverReachBeforeTheTemplate) {
    // An overlap larger than the events each chunk adds.
    ReadHolder1D read = MakeRead(500, 5, 35);  // 100 events
    read.overlap = 30;
    // Chunk 1 would start at event 20 - 30 = -10 and is held at event 0 instead, so its pointer
    // equals the template start at sample 35. Share plus overlap is 50, within the limit of 60.
    ChunkList chunks = read.DistributeData(60, 5);  // S = 20
    ASSERT_EQ(chunks.size(), 5u);
    for (const auto& item : chunks) {
        const ChunkData1D& c = Chunk(item);
        EXPECT_GE(c.raw_data, read.raw.data() + 35);
        EXPECT_LE(c.raw_data + c.num_samples, read.raw.data() + 535);
    }
    EXPECT_EQ(Chunk(chunks.front()).num_samples, 100u);
    EXPECT_EQ(Chunk(*std::next(chunks.begin())).raw_data, read.raw.data() + 35);
}

// A read's true call: per-event moves (event 0 adds a whole k-mer), bases and
// qualities, from which chunk calls are cut as a chunk caller would make
// them.
struct Truth {
    int k = 1;
    std::vector<std::int8_t> moves;
    std::string sequence;
    std::string qstring;
    std::vector<std::uint64_t> ends;  // bases present after each event

    Truth(std::uint64_t events, int k_, unsigned seed) : k(k_) {
        std::mt19937 rng(seed);
        const std::int8_t choices[] = {0, 1, 1, 1, 2};
        // Starting at k - 1 makes the first event, whose move is 1, bring the count to k, a whole
        // k-mer. For k = 5 that is 4 + 1.
        std::uint64_t bases = static_cast<std::uint64_t>(k - 1);
        for (std::uint64_t e = 0; e < events; ++e) {
            const std::int8_t m = e == 0 ? 1 : choices[rng() % 5];
            moves.push_back(m);
            bases += static_cast<std::uint64_t>(m);
            ends.push_back(bases);
        }
        for (std::uint64_t i = 0; i < bases; ++i) {
            sequence.push_back("ACGT"[rng() % 4]);
            // Qualities run from character 34 to 93, so '!' (33) is absent from a true call and
            // can mark filled-in bases.
            qstring.push_back(static_cast<char>(34 + i % 60));
        }
    }

    // Fills a chunk that covers events [first, first + count).
    void Call(ChunkData1D& chunk, std::uint64_t first, std::uint64_t count, float mean_error) const {
        chunk.moves.assign(moves.begin() + static_cast<std::ptrdiff_t>(first),
                           moves.begin() + static_cast<std::ptrdiff_t>(first + count));
        // A chunk starts with a full k-mer whatever the read's move was at that event, so its
        // first move is 1 and its bases begin k before ends[first]. With k = 5 and moves 1, 1, 2
        // the piece has 4 + 4 = 8 bases.
        chunk.moves[0] = 1;
        const std::uint64_t from = ends[first] - static_cast<std::uint64_t>(k);
        const std::uint64_t to = ends[first + count - 1];
        chunk.sequence = sequence.substr(from, to - from);
        chunk.qstring = qstring.substr(from, to - from);
        chunk.state_length = k;
        chunk.score = 2.0f * static_cast<float>(count);
        chunk.mean_error = mean_error;
        chunk.state_probs.clear();
        chunk.posteriors.clear();
        // The values are computed from the event's number in the whole read, not in the chunk, so
        // a stitched event taken from the wrong place shows up.
        for (std::uint64_t e = first; e < first + count; ++e) {
            for (int b = 0; b < 8; ++b) {
                chunk.state_probs.push_back(static_cast<std::uint8_t>((e * 8 + b) % 251));
            }
            chunk.posteriors.push_back(static_cast<float>(e));
            chunk.posteriors.push_back(-static_cast<float>(e));
        }
    }
};

// Cuts the read with DistributeData, calls each chunk from the truth and
// hands the chunks back to the holder in order.
void CallFromTruth(ReadHolder1D& read, const Truth& truth, std::uint64_t max_events, std::uint64_t num_chunks,
                   float mean_error = 0.01f) {
    ChunkList chunks = read.DistributeData(max_events, num_chunks);
    ASSERT_EQ(chunks.size(), num_chunks);
    for (auto& item : chunks) {
        auto& chunk = dynamic_cast<ChunkData1D&>(*item);
        // Turns the chunk's pointer back into its first event: a pointer 1760 samples into the
        // template gives 1760 / 5 = 352.
        const std::uint64_t first =
            static_cast<std::uint64_t>(chunk.raw_data - read.raw.data() - read.info.template_start) /
            read.model_stride;
        truth.Call(chunk, first, chunk.num_samples / read.model_stride, mean_error);
    }
    read.chunks.splice(read.chunks.end(), chunks);
    read.state_length = static_cast<std::uint16_t>(truth.k);
}

struct StitchCase {
    std::uint64_t events;
    int k;
    std::uint64_t overlap;
    std::uint64_t max_events;
    std::uint64_t num_chunks;
};

class Stitching : public ::testing::TestWithParam<StitchCase> {};

// Compares the stitched read with the uncut truth. The exact lengths rule out an event dropped or
// used twice at a joint, and GetSequenceLength must predict the length from the chunks before
// Aggregate has run.
TEST_P(Stitching, ReproducesTheWholeCall) {
    const StitchCase c = GetParam();
    const Truth truth(c.events, c.k, 7u + static_cast<unsigned>(c.overlap));
    ReadHolder1D read = MakeRead(c.events * 5);
    read.overlap = c.overlap;
    CallFromTruth(read, truth, c.max_events, c.num_chunks);

    EXPECT_EQ(read.GetSequenceLength(), truth.sequence.size());
    read.Aggregate();
    EXPECT_EQ(read.sequence, truth.sequence);
    EXPECT_EQ(read.qstring, truth.qstring);
    EXPECT_EQ(read.moves, truth.moves);
    ASSERT_EQ(read.state_probs.size(), 8 * c.events);
    ASSERT_EQ(read.posterior_columns, 2u);
    for (std::uint64_t e = 0; e < c.events; ++e) {
        EXPECT_EQ(read.state_probs[e * 8 + 3], static_cast<std::uint8_t>((e * 8 + 3) % 251));
        EXPECT_EQ(read.posteriors[e * 2], static_cast<float>(e)) << "event " << e;
    }
    const auto count = [&](int m) {
        return static_cast<float>(std::count(truth.moves.begin(), truth.moves.end(), m)) /
               static_cast<float>(c.events);
    };
    EXPECT_FLOAT_EQ(read.stay_prob, count(0));
    EXPECT_FLOAT_EQ(read.step_prob, count(1));
    EXPECT_FLOAT_EQ(read.skip_prob, count(2));
    // Each chunk reports a mean error of 0.01, and -10 * log10(0.01) = 20.
    EXPECT_NEAR(read.mean_qscore, 20.0f, 1e-3f);
}

// Each row must keep events / num_chunks, rounded up, plus overlap within max_events, or
// DistributeData returns no chunks: 1000 / 10 + 7 = 107 fits in 120, and 400 / 4 + 0 = 100 just
// fits in 100.
INSTANTIATE_TEST_SUITE_P(ReadHolder1D, Stitching,
                         ::testing::Values(StitchCase{803, 1, 50, 500, 2},   // the worked example
                                           StitchCase{803, 5, 50, 500, 2},   // k-mer states
                                           StitchCase{803, 1, 51, 500, 2},   // odd overlap: no event twice
                                           StitchCase{1000, 3, 7, 120, 10},  // many chunks, odd overlap
                                           StitchCase{400, 3, 1, 110, 4},    // overlap below 2
                                           StitchCase{400, 3, 0, 100, 4},    // no overlap at all
                                           StitchCase{300, 1, 0, 300, 1}));  // one chunk keeps every event

TEST(ReadHolder1D, WorkedExampleKeepsTheMiddleOfTheOverlap) {
    const Truth truth(803, 1, 3);
    ReadHolder1D read = MakeRead(4015);
    read.overlap = 50;
    CallFromTruth(read, truth, 500, 2);
    // Chunk 0 keeps events 0-376, chunk 1 events 25-450: mark the chunks'
    // posteriors so the source of each stitched event shows.
    int j = 0;
    for (auto& item : read.chunks) {
        auto& chunk = dynamic_cast<ChunkData1D&>(*item);
        for (std::size_t e = 0; e < chunk.moves.size(); ++e) {
            // Chunk number times 1000 plus the event's position in the chunk: 1025 is event 25 of
            // chunk 1.
            chunk.posteriors[2 * e + 1] = static_cast<float>(j * 1000 + static_cast<int>(e));
        }
        ++j;
    }
    read.Aggregate();
    EXPECT_EQ(read.posteriors[2 * 376 + 1], 376.0f);
    // Each side gives up 25 of the 50 shared events: chunk 0 keeps 402 - 25 = 377, and event 377
    // of the read is 377 - 352 = 25 in chunk 1.
    EXPECT_EQ(read.posteriors[2 * 377 + 1], 1025.0f);
    EXPECT_EQ(read.posteriors[2 * 802 + 1], 1450.0f);
    // The chunk scores are summed whole, shared events included, and divided by the read's 803
    // events: (804 + 902) / 803.
    EXPECT_FLOAT_EQ(read.strand_score, (2.0f * 402 + 2.0f * 451) / 803.0f);
}

// T becomes U, and bases and qualities are turned round together, while moves stay in signal
// order. An error of 0.001 gives quality 30, then 30 * 0.5 + 3 = 18 after scale and offset.
TEST(ReadHolder1D, SubstitutionReversalAndCalibration) {
    const Truth truth(300, 1, 11);
    ReadHolder1D read = MakeRead(1500);
    read.overlap = 20;
    read.u_substitution = true;
    read.reverse_sequence = true;
    read.qscore_scale = 0.5f;
    read.qscore_offset = 3.0f;
    CallFromTruth(read, truth, 200, 2, 0.001f);
    read.Aggregate();
    std::string expected = truth.sequence;
    std::replace(expected.begin(), expected.end(), 'T', 'U');
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(read.sequence, expected);
    EXPECT_EQ(read.qstring, std::string(truth.qstring.rbegin(), truth.qstring.rend()));
    EXPECT_EQ(read.moves, truth.moves);  // signal order
    EXPECT_NEAR(read.mean_qscore, 30.0f * 0.5f + 3.0f, 1e-3f);
}

TEST(ReadHolder1D, FailedChunkLeavesUncalledBases) {
    const Truth truth(600, 1, 5);
    ReadHolder1D read = MakeRead(3000);
    read.overlap = 20;
    CallFromTruth(read, truth, 230, 3);
    // The middle chunk's decode failed: no bases, no qualities.
    auto& middle = dynamic_cast<ChunkData1D&>(**std::next(read.chunks.begin()));
    // The moves stay in place and still tell how many bases the chunk stands for, so the read
    // keeps its length although these bases are gone.
    middle.sequence.clear();
    middle.qstring.clear();
    middle.score = -std::numeric_limits<float>::infinity();
    const std::uint64_t length = read.GetSequenceLength();
    read.Aggregate();
    ASSERT_EQ(read.sequence.size(), length);
    EXPECT_EQ(read.sequence.front(), truth.sequence.front());
    EXPECT_EQ(read.sequence.back(), truth.sequence.back());
    const auto n_count = std::count(read.sequence.begin(), read.sequence.end(), 'N');
    // The middle chunk supplies 200 events, 190 to 389, with one base per event on average, so
    // about 200 N are expected and 100 leaves a wide margin.
    EXPECT_GT(n_count, 100);
    for (std::size_t i = 0; i < read.sequence.size(); ++i) {
        if (read.sequence[i] == 'N') {
            EXPECT_EQ(read.qstring[i], '!');
        }
    }
}

TEST(ReadHolder1D, NothingToStitch) {
    ReadHolder1D read;
    read.Aggregate();
    EXPECT_TRUE(read.sequence.empty());
    EXPECT_EQ(read.GetSequenceLength(), 0u);

    // A single chunk with an empty call.
    auto chunk = std::make_unique<ChunkData1D>();
    chunk->read_events = 10;
    // Ten events without a move give no bases, but the moves themselves are kept.
    chunk->moves.assign(10, 0);
    read.chunks.push_back(std::move(chunk));
    read.Aggregate();
    EXPECT_TRUE(read.sequence.empty());
    EXPECT_EQ(read.moves.size(), 10u);
}

// Feeds Aggregate chunks whose event count, moves, bases and tables are drawn independently and so
// disagree. What must hold is that the stitched sequence is empty or as long as GetSequenceLength
// promised, and that the qualities match it in length. The fixed seed makes a failure repeatable.
TEST(ReadHolder1D, InconsistentChunkCallsStayInBounds) {
    std::mt19937 rng(29);
    for (int trial = 0; trial < 500; ++trial) {
        ReadHolder1D read;
        read.overlap = rng() % 12;
        read.state_length = static_cast<std::uint16_t>(rng() % 6);
        read.output_alphabet = trial % 3 == 0 ? "ACGTm" : "";
        const std::size_t n = 1 + rng() % 5;
        for (std::size_t j = 0; j < n; ++j) {
            auto chunk = std::make_unique<ChunkData1D>();
            chunk->read_events = rng() % 40;
            chunk->moves.resize(rng() % 15);
            for (auto& m : chunk->moves) {
                // The cast to int comes before the subtraction, since unsigned 0 - 2 would wrap;
                // moves range from -2 to 6, beyond the 0 to 2 that Truth uses.
                m = static_cast<std::int8_t>(static_cast<int>(rng() % 9) - 2);
            }
            chunk->sequence.assign(rng() % 30, 'A');
            chunk->qstring.assign(rng() % 30, '+');
            chunk->state_probs.resize(rng() % 100);
            chunk->posteriors.resize(rng() % 50);
            chunk->mod_probs.resize(rng() % 60);
            chunk->mean_error = 0.1f;
            read.chunks.push_back(std::move(chunk));
        }
        const std::uint64_t length = read.GetSequenceLength();
        read.Aggregate();
        EXPECT_TRUE(read.sequence.empty() || read.sequence.size() == length);
        EXPECT_EQ(read.sequence.size(), read.qstring.size());
    }
}

TEST(ReadHolder1D, ChunksOfTheWrongKindAreRefused) {
    struct OtherChunk : AsyncCaller::ChunkData {
        OtherChunk() : ChunkData(0) {}
        void Reset() override {}
    };
    ReadHolder1D read;
    read.chunks.push_back(std::make_unique<OtherChunk>());
    // Aggregate goes by the chunk's real type, so the 0 passed to ChunkData does not help.
    EXPECT_THROW(read.Aggregate(), std::bad_cast);
}

}  // namespace
