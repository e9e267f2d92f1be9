#pragma once
// A read pair (the two strands of one molecule) on its way through the
// pipeline: both signals and descriptions, the labels of both strands from
// their earlier single-read calls and the alignment between the strands.

#include <cstdint>
#include <string>
#include <vector>

#include "common/ReadInfo.h"
#include "pipeline/ChunkDataMD.h"
#include "pipeline/ReadHolder.h"
#include "pipeline/StrandAligner.h"

namespace AsyncCaller {

class ReadHolderMD : public ReadHolder {
public:
    ReadHolderMD() : ReadHolder(READ_PAIR) {}
    // Descriptions and alignment are copied, signals and labels exchanged;
    // the source is cleared.
    ReadHolderMD(ReadHolderMD&& other) noexcept;
    ReadHolderMD& operator=(ReadHolderMD&&) = delete;

    void Clear() override;
    std::int32_t GetPriority() const override { return info1.priority; }
    void SetPriority(std::int32_t priority) override {
        info1.priority = priority;
        info2.priority = priority;
    }
    std::uint64_t GetReadTag() const override { return info1.read_tag; }
    void SetReadTag(std::uint64_t tag) override {
        info1.read_tag = tag;
        info2.read_tag = tag;
    }
    // The larger of the two template lengths.
    std::uint64_t GetNumSamples() const override;
    std::uint64_t GetNumEvents() const override;
    std::int32_t GetClientId() const override { return info1.client_id; }
    void ClearRawData() override;
    void Aggregate() override;
    // Not defined for pairs: throws.
    std::uint64_t GetSequenceLength() const override;
    ChunkList DistributeData(std::uint64_t max_events, std::uint64_t num_chunks) override;
    std::string GetSummaryFields(const std::string& column,
                                 const Common::ValueFormatter& formatter) const override;

    // Replace both signals (exchanged with take, else copied) and set the
    // shared digitisation offset and scale.
    void SetStrandSignal(std::vector<std::int16_t>& signal1, std::vector<std::int16_t>& signal2,
                         std::int16_t offset, bool take, float scale);
    // Replace both label vectors (exchanged with take, else copied).
    void SetStrandLabels(std::vector<std::int32_t>& labels_1, std::vector<std::int32_t>& labels_2,
                         std::uint64_t stride, bool take);
    // The prior alignment of the strands: on success the pair takes the map,
    // and both templates shrink to the aligned spans. False leaves the pair
    // unchanged.
    bool AlignStrands(StrandAligner& aligner);

    std::vector<std::int16_t> raw1;
    std::vector<std::int16_t> raw2;
    std::vector<std::int32_t> labels1;
    std::vector<std::int32_t> labels2;
    std::uint64_t label_stride = 0;        // samples per label
    std::vector<std::uint64_t> alignment;  // strand-2 position per alignment_step of strand 1
    std::uint64_t alignment_step = 0;
    // Set by a successful AlignStrands and kept after the alignment itself
    // is released, so that an uncalled pair tells strands that do not align
    // from a call that failed.
    bool strands_aligned = false;
    ReadInfo info1;
    ReadInfo info2;
};

}  // namespace AsyncCaller
