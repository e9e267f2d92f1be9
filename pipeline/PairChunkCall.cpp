// The call of one read-pair chunk on a worker of the paired-read chunk
// caller: both strands through the network, strand 2 turned into its
// reverse complement, the band from the chunk's prior alignment, the joint
// decode and the pair call. A chunk that cannot be called gets the empty
// call; that is no failure.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "decode/md/EventDetection.h"
#include "decode/md/PairBand.h"
#include "decode/md/PairBlockIndex.h"
#include "pipeline/ChunkCallerMDCpu.h"

namespace BasecallPipeline {

namespace {

using skua::data_wrappers::MatView;
using skua::data_wrappers::VecView;

constexpr float kSampleRate = 4000.0f;
constexpr float kThreshold = 1e-5f;

// Leaves state_length alone; CallChunk sets that after a completed pair call.
void EmptyCall(AsyncCaller::ChunkDataMD& chunk) {
    chunk.pair_score = 0.0f;
    chunk.sequence.clear();
    chunk.qstring.clear();
}

}  // namespace

// Fills the strand's signal and events from the strided raw samples. False means too few or too
// many events, which CallChunk answers with the empty call; a null pointer with samples to read
// throws instead.
bool ChunkCallerMDCpu::Worker::PrepareStrand(const std::int16_t* data, std::uint64_t count,
                                             std::uint64_t stride, std::int16_t shift, float scale,
                                             StrandScratch& strand) const {
    if (count > 0 && data == nullptr) {
        throw std::runtime_error("Cannot view nullptr with size > 0");
    }
    strand.signal.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The sum is formed in 32 bits, as two 16-bit values can exceed 16: 32000 + 1000 is 33000.
        const std::int32_t shifted = static_cast<std::int32_t>(data[i * stride]) + shift;
        strand.signal[i] = static_cast<float>(shifted) * scale;
    }
    const ChunkCallerMDCpu& caller = *owner;
    // A raw model has no event detection; its table is just sized to one entry per event_stride
    // samples, so 1000 samples at stride 5 give 200.
    if (caller.raw_model) {
        strand.events = Common::EventData<Common::Deep>();
        strand.events.Resize(count / caller.event_stride);
    } else {
        strand.events = BasecallMD::DetectEvents(VecView<const float>(strand.signal), caller.window_length1,
                                                 caller.window_length2, caller.threshold1, caller.threshold2,
                                                 caller.peak_height);
    }
    const std::uint64_t n = strand.events.size();
    return n >= 2 && n <= caller.max_events;
}

// Runs the network on one prepared strand and keeps its posteriors and stay values in the strand's
// scratch. False means the runner found no path with a finite score.
bool ChunkCallerMDCpu::Worker::RunStrand(StrandScratch& strand, bool reversed) {
    strand.probs = BasecallCore::TransProbs();
    runner->Call(strand.events, VecView<const float>(strand.signal), kSampleRate, strand.probs, kThreshold,
                 -1, -1, true, true, false);
    const auto& results = runner->results;
    if (results.score == -std::numeric_limits<float>::infinity()) {
        return false;
    }
    const MatView<float>& p = results.posterior;
    strand.rows = p.rows();
    strand.cols = p.cols();
    // Both strands share one runner, so the results are copied out before the next call on it. The
    // copy is row by row without gaps, as the views in CallChunk expect.
    strand.posteriors.resize(strand.rows * strand.cols);
    for (std::uint64_t r = 0; r < strand.rows; ++r) {
        for (std::uint64_t c = 0; c < strand.cols; ++c) {
            strand.posteriors[r * strand.cols + c] = p(r, c);
        }
    }
    strand.stay.resize(strand.rows);
    if (owner->transducer) {
        // A transducer decode leaves 1 - the stay posterior of every event in
        // its weights; strand 2 runs backwards in its reverse-complement frame.
        if (results.weights.size() < strand.rows) {
            throw std::runtime_error("Runner weights do not cover the posterior rows.");
        }
        for (std::uint64_t i = 0; i < strand.rows; ++i) {
            const std::uint64_t row = reversed ? strand.rows - 1 - i : i;
            strand.stay[i] = 1.0f - results.weights[row];
        }
    } else {
        // Without a transducer the events of a strand share one stay probability, so direction
        // makes no difference.
        std::fill(strand.stay.begin(), strand.stay.end(), strand.probs.stay);
    }
    return true;
}

// The steps depend on each other: events before the network, both networks before the band, and
// the band before the joint decode. An early exit leaves the empty call in the chunk.
void ChunkCallerMDCpu::Worker::CallChunk() {
    AsyncCaller::ChunkDataMD& target = *chunk;
    const ChunkCallerMDCpu& caller = *owner;
    const std::uint64_t stride = caller.event_stride;
    std::uint64_t length1 = target.num_samples1;
    std::uint64_t length2 = target.num_samples2;
    if (length1 < stride || length2 < stride) {
        EmptyCall(target);
        return;
    }
    // Cut to whole strides, so that the block index describes the same samples as the events: 1003
    // samples at stride 5 become 1000.
    if (caller.raw_model) {
        length1 -= length1 % stride;
        length2 -= length2 % stride;
    }
    if (!PrepareStrand(target.raw_data1, length1, target.raw_stride1, target.raw_offset1, target.raw_scale1,
                       strand1) ||
        !PrepareStrand(target.raw_data2, length2, target.raw_stride2, target.raw_offset2, target.raw_scale2,
                       strand2)) {
        EmptyCall(target);
        return;
    }
    if (!RunStrand(strand1, false) || !RunStrand(strand2, true)) {
        EmptyCall(target);
        return;
    }
    // After the calls the event tables match the posterior rows.
    const BasecallMD::PairBlockIndex index =
        caller.raw_model ? BasecallMD::PairBlockIndex(stride, length1, length2)
                         : BasecallMD::MakePairBlockIndex(strand1.events, strand2.events);
    // This view shares storage with strand2.posteriors, so the reversal happens in place and must
    // run once, before posteriors2 is read. The stay values were already put in this frame by
    // RunStrand.
    const MatView<float> reversed(strand2.posteriors.data(), strand2.rows, strand2.cols);
    BasecallMD::ReverseComplementPosteriors(caller.settings.kmer_length, reversed);

    // The holder keeps the alignment unsigned; the band reads it as signed.
    const VecView<const std::int64_t> alignment(
        target.alignment.empty() ? nullptr : reinterpret_cast<const std::int64_t*>(target.alignment.data()),
        target.alignment.size(), 1);
    const BasecallMD::BlockPath blocks =
        BasecallMD::MapAlignmentToBlocks(alignment, target.alignment_step, index);
    // These vectors belong to the worker and still hold the previous chunk's band; path and
    // state_path below are cleared for the same reason.
    lower.clear();
    upper.clear();
    BasecallMD::BandFromAlignment(blocks, caller.band, lower, upper);

    const float p1 = SkipFraction(strand1.probs, caller.transducer);
    const float p2 = SkipFraction(strand2.probs, caller.transducer);
    // One zero per strand-1 posterior column, so no column starts with an advantage.
    initial_scores.assign(strand1.cols, 0);
    const MatView<const float> posteriors1(strand1.posteriors.data(), strand1.rows, strand1.cols);
    const MatView<const float> posteriors2(strand2.posteriors.data(), strand2.rows, strand2.cols);
    path.clear();
    state_path.clear();
    const float score = decoder->Call(posteriors1, posteriors2, VecView<const float>(strand1.stay),
                                      VecView<const float>(strand2.stay), lower, upper, initial_scores, path,
                                      state_path, p1, p2);
    target.sequence.clear();
    target.qstring.clear();
    if (path.empty()) {
        // Nothing decoded: the empty call, not a score of 0 / 0.
        EmptyCall(target);
        return;
    }
    // decoder->moves comes from the Call above, so the pair call has to be extracted before the
    // decoder is used again.
    BasecallMD::ExtractPairCall(caller.settings, posteriors1, posteriors2, path, state_path, decoder->moves,
                                target.sequence, target.qstring);
    // path is not empty here, so the score can be related to its length.
    target.pair_score = ChunkScore(score, path.size());
    target.state_length = BasecallMD::KmerLength(caller.caller->stateCount);
}

}  // namespace BasecallPipeline
