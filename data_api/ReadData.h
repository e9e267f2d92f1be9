#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_api/AnalysisData.h"
#include "data_api/NamedPath.h"
#include "data_api/types/AttributeMap.h"

namespace DataAPI {

// One read of a read source. The back ends fill the members when a read is
// loaded or when its metadata is set; until then numbers are 0 and texts and
// the metadata map empty.
class ReadData {
public:
    virtual ~ReadData() = default;

    // The analyses stored with the read, in the order the back end found them.
    virtual std::vector<NamedPath> GetAnalysisList() = 0;
    virtual std::shared_ptr<AnalysisData> GetAnalysisData(const NamedPath& path) = 0;

    // Samples from `start` on, clipped to the read (see ClipSampleRange);
    // start 0 with count 0 gives every sample.
    virtual std::vector<int16_t> GetRawData(uint32_t start, uint32_t count) = 0;
    // The same range calibrated: (sample + offset) * range / digitisation.
    virtual std::vector<float> GetScaledRawData(uint32_t start, uint32_t count) = 0;

    // Gives a new read its metadata (once), fills the members and writes it.
    virtual void SetMetaData(const AttributeGroups& metadata) = 0;
    // Store the samples of a new read; the metadata must be set first.
    virtual void SetRawData(const std::vector<int16_t>& samples) = 0;
    virtual void SetScaledRawData(const std::vector<float>& samples) = 0;

    virtual std::shared_ptr<AnalysisData> AddAnalysisData(const std::string& name,
                                                          const AttributeMap& attributes) = 0;

    uint32_t duration = 0;  // number of samples
    uint32_t read_number = 0;
    uint64_t start_time = 0;
    double sampling_rate = 0.0;  // samples per second
    std::string read_id;
    std::string run_id;
    std::string flow_cell_id;
    std::string sample_id;
    AttributeGroups metadata;
};

// The sample range every back end serves for (start, count) on a read of
// `duration` samples. With a duration of 0 nothing is clipped. A start past
// the last sample gives the empty range (duration, 0); a count of 0, or one
// that reaches past the end, runs to the last sample. Never wraps.
void ClipSampleRange(uint32_t duration, uint32_t& start, uint32_t& count);

}  // namespace DataAPI
