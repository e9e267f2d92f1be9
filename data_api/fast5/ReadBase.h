#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_api/ReadData.h"
#include "data_api/fast5/Lifetime.h"
#include "data_api/fast5/StoredSignal.h"
#include "data_api/hdf5/H5Group.h"

namespace DataAPI::Fast5 {

// What the reads of the two fast5 layouts share: the calibration and the
// analysis list, reading the signal, and the steps of loading and writing
// that do not depend on where the groups lie. The layouts differ in where
// their groups are and who owns the file (ReadData, Legacy::ReadData).
class ReadBase : public DataAPI::ReadData {
public:
    std::vector<NamedPath> GetAnalysisList() override;
    std::shared_ptr<DataAPI::AnalysisData> GetAnalysisData(const NamedPath& entry) override;
    std::vector<int16_t> GetRawData(uint32_t start, uint32_t count) override;
    // The whole signal as the file stores it, after the checks every reading
    // of it makes (length, stored size, every chunk there); duration 0 for a
    // read without one. GetRawData is this, inflated and cut to the window.
    StoredSignal ReadStoredSignal();
    std::vector<float> GetScaledRawData(uint32_t start, uint32_t count) override;
    void SetScaledRawData(const std::vector<float>& samples) override;
    std::shared_ptr<DataAPI::AnalysisData> AddAnalysisData(const std::string& name,
                                                           const AttributeMap& analysis_attributes) override;

protected:
    ReadBase() = default;

    // The layout's analysis object over an opened or created analysis group.
    virtual std::shared_ptr<DataAPI::AnalysisData> makeAnalysis(H5Wrapper::H5Group* group,
                                                                const NamedPath& entry) = 0;
    // Creates the "Analyses" group where the layout keeps it; null on failure.
    virtual H5Wrapper::H5Group* createAnalysesGroup() = 0;

    // The six read attributes of the signal group go to the members (and are
    // kept for "raw_data"); a missing or unusable one is named in the error.
    void takeReadAttributes(const AttributeMap& read_attributes);
    // Rebuilds "raw_data" from the read attributes and takes calibration and
    // tracking members from "channel_id" and "tracking_id".
    void applyLoadedMetaData();
    // Fills the analysis list from the children of the analyses group.
    void listAnalyses();

    // Steps shared by SetMetaData and SetRawData of both layouts.
    void acceptNewMetaData(const AttributeGroups& new_metadata);
    void checkRawDataWritable() const;
    // Writes the samples as the compressed data set "Signal" of `signal_group`.
    static void writeSignal(H5Wrapper::H5Group* signal_group, const std::vector<int16_t>& samples);

    // Bounds the analyses handed out: they die with this read.
    Lifetime childLifetime() const { return lifetime_.Extend(token_); }

    double offset_ = 0.0;
    double digitisation_ = 0.0;
    double range_ = 0.0;
    std::vector<NamedPath> analysis_list_;
    H5Wrapper::H5Group* signal_group_ = nullptr;    // owned by the file tree
    H5Wrapper::H5Group* analyses_group_ = nullptr;  // owned by the file tree
    Lifetime lifetime_;
    std::shared_ptr<const void> token_ = MakeLifetimeToken();

private:
    uint32_t start_mux_ = 0;
    double median_before_ = 0.0;
};

}  // namespace DataAPI::Fast5
