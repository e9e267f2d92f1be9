#pragma once

#include <memory>
#include <string>

#include "data_api/fast5/ReadBase.h"
#include "data_api/hdf5/H5File.h"

namespace DataAPI::Fast5::Legacy {

// The one read of a single-read fast5 file: "/Raw/Reads/Read_<n>" with the
// read attributes and the data set "Signal", every child of
// "/UniqueGlobalKey" as a metadata group, "/Analyses", and the root attribute
// "file_version". The read owns its file, so it stays usable after the read
// source that handed it out is closed.
class ReadData : public ReadBase {
public:
    // Takes over a file the read source has just opened (and loads it).
    ReadData(const std::string& file_name, int mode, std::unique_ptr<H5Wrapper::H5File> file,
             const std::string& id);
    // Opens the file, or creates it for modes 3 and 4.
    ReadData(const std::string& file_name, int mode, const std::string& id);
    ~ReadData() override;

    void SetMetaData(const AttributeGroups& new_metadata) override;
    void SetRawData(const std::vector<int16_t>& samples) override;

    // The mode the file was opened or created with; 0 when the read holds no
    // file.
    int FileMode() const { return file_mode_; }
    double FileVersion() const { return file_version_; }

protected:
    std::shared_ptr<DataAPI::AnalysisData> makeAnalysis(H5Wrapper::H5Group* group,
                                                        const NamedPath& entry) override;
    H5Wrapper::H5Group* createAnalysesGroup() override;

private:
    void setUp(const std::string& id);
    void LoadMetaData();

    std::string file_name_;
    int file_mode_ = 0;
    std::unique_ptr<H5Wrapper::H5File> file_;
    double file_version_ = 0.0;
};

}  // namespace DataAPI::Fast5::Legacy
