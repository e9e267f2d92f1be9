#pragma once
// The read processor of the paired-read callers: it measures the level and
// spread of both strands' template segments for the summary, then aligns
// the two strands' prior labels so that the paired chunk caller knows which
// parts of the two signals belong together. The alignment also narrows
// each template segment to the aligned span. A pair whose strands' labels
// agree less than the least agreement is not a molecule's two strands: it
// is left uncalled.

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/views/MatView.h"
#include "pipeline/ReadProcessor.h"
#include "pipeline/StrandAligner.h"

namespace BasecallPipeline {

class ReadMDAligner : public AsyncCaller::ReadProcessor {
public:
    // `matrix`: 64 x 64 integer scores, one row and column per 3-mer label;
    // the values are copied. The gap penalties become the aligner's six
    // (end, end, gap for each sequence). `min_agreement`: the least label
    // agreement (StrandAligner) of a pair that is called; 0 calls every
    // pair that aligns at all.
    ReadMDAligner(const skua::data_wrappers::MatView<const std::int32_t>& matrix, std::int32_t gap_penalty,
                  std::int32_t end_gap_penalty, std::uint64_t alignment_step, std::int64_t band_width,
                  float min_agreement = 0.0f);
    ~ReadMDAligner() override;

    bool IsAligner() const override { return true; }
    // Throws std::runtime_error for a single read; false when the strands do
    // not align (the pair then comes back uncalled). Logs the agreement of
    // every pair.
    bool Preprocess(AsyncCaller::ReadHolder& read) override;

    // Median and MAD (no consistency factor) of `length` samples of `signal`
    // from `start`, clipped to the signal.
    static std::pair<float, float> SegmentMedianAndMad(const std::vector<std::int16_t>& signal,
                                                       std::uint64_t start, std::uint64_t length);

private:
    std::vector<std::int32_t> scores;
    AsyncCaller::PriorAlignment prior;
    // The record above is shared by every call on this object.
    std::mutex mutex;
};

}  // namespace BasecallPipeline
