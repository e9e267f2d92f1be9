#pragma once

#include <string>

#include "data_api/fast5/Lifetime.h"
#include "data_api/fast5/ReadBase.h"
#include "data_api/hdf5/H5Group.h"

namespace DataAPI::Fast5 {

// A read of a multi-read fast5 file: the root group "read_<id>" with its
// children "Raw" (read attributes and the data set "Signal"), "channel_id",
// "tracking_id", optionally "context_tags", and "Analyses". The groups belong
// to the file that the read source holds; the read must not outlive it.
class ReadData : public ReadBase {
public:
    // With `load` set the read's metadata is loaded at once; a new read (load
    // clear) only has its id. `lifetime` is the source's file.
    ReadData(H5Wrapper::H5Group* read_group, const std::string& id, bool load, Lifetime lifetime);
    ~ReadData() override;

    void SetMetaData(const AttributeGroups& new_metadata) override;
    void SetRawData(const std::vector<int16_t>& samples) override;

protected:
    std::shared_ptr<DataAPI::AnalysisData> makeAnalysis(H5Wrapper::H5Group* group,
                                                        const NamedPath& entry) override;
    H5Wrapper::H5Group* createAnalysesGroup() override;

private:
    void LoadMetaData(const std::string& group_read_id);

    H5Wrapper::H5Group* read_group_;
};

}  // namespace DataAPI::Fast5
