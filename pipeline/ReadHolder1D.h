#pragma once
// One read from loading to output: its description and raw signal, the
// chunks cut from it, the stitched call with the model's per-event and
// per-base output, and the barcoding and calibration results.

#include <cstdint>
#include <string>
#include <vector>

#include "alignment/types/AlignmentResult.h"
#include "barcoding/types/BarcodeResults.h"
#include "common/ReadInfo.h"
#include "pipeline/ChunkData1D.h"
#include "pipeline/ReadHolder.h"

namespace AsyncCaller {

class ReadHolder1D : public ReadHolder {
public:
    ReadHolder1D() : ReadHolder(SINGLE_READ) {}
    // The signal and the output vectors are exchanged; the description and
    // results are copied. The source of a move constructor keeps its copied
    // fields; the source of a move assignment is cleared.
    ReadHolder1D(ReadHolder1D&& other) noexcept;
    ReadHolder1D& operator=(ReadHolder1D&& other) noexcept;

    void Clear() override;
    std::int32_t GetPriority() const override { return info.priority; }
    void SetPriority(std::int32_t priority) override { info.priority = priority; }
    std::uint64_t GetReadTag() const override { return info.read_tag; }
    void SetReadTag(std::uint64_t tag) override { info.read_tag = tag; }
    std::uint64_t GetNumSamples() const override { return info.template_length; }
    std::uint64_t GetNumEvents() const override;
    std::int32_t GetClientId() const override { return info.client_id; }
    void ClearRawData() override { raw.clear(); }
    void Aggregate() override;
    std::uint64_t GetSequenceLength() const override;
    ChunkList DistributeData(std::uint64_t max_events, std::uint64_t num_chunks) override;
    std::string GetSummaryFields(const std::string& column,
                                 const Common::ValueFormatter& formatter) const override;

    // Replaces the signal: with take the holder and signal exchange contents,
    // otherwise the samples are copied. Sets the digitisation offset and scale.
    void SetRawData(std::vector<std::int16_t>& signal, std::int16_t offset, bool take, float scale);

    std::vector<std::int16_t> raw;
    ReadInfo info;
    float stay_prob = 0.0f;
    float step_prob = 0.0f;
    float skip_prob = 0.0f;
    std::uint64_t posterior_columns = 0;  // values per event in posteriors
    std::vector<std::int8_t> moves;       // bases each template event adds
    std::vector<std::uint8_t> state_probs;
    std::vector<float> posteriors;
    std::vector<std::uint8_t> mod_probs;
    std::string output_alphabet;
    std::string modified_base_long_names;
    bool is_calibration_strand = false;
    ThirdPartyAlignment::AlignmentResult calibration;
    Barcoding::ArrangementDetectResult barcode;
    std::int32_t front_total_trimmed = 0;
    std::int32_t rear_total_trimmed = 0;

private:
    // What both moves take from their source.
    void takeFrom(ReadHolder1D& other) noexcept;
};

}  // namespace AsyncCaller
