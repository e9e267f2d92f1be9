#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_api/ReadSource.h"
#include "data_api/hdf5/H5File.h"

namespace DataAPI::Fast5 {

namespace Legacy {
class ReadData;
}

// The read source of one fast5 file, in either layout: multi-read (every
// read a root group "read_<id>") or single-read (a root child "Raw").
// Modes are the HDF5 file modes: 1 read-only, 2 read-write, 3 create
// (failing if the file exists), 4 create (truncating). With `single_read`
// set in a creating mode nothing is created until the first CreateRead,
// which makes a single-read file.
class ReadSource : public DataAPI::ReadSource {
public:
    ReadSource(const std::string& file_name, int mode, bool single_read = false);
    ~ReadSource() override;

    const std::vector<std::string>& GetReadIds() override;
    std::shared_ptr<DataAPI::ReadData> GetRead(const std::string& read_id) override;
    std::shared_ptr<DataAPI::ReadData> CreateRead(const std::string& read_id) override;
    void Close() override;

    bool IsMultiRead() const { return multi_read_; }
    int Mode() const { return mode_; }
    // Entries of a multi-read file's index of reads that GetReadIds could
    // not list (a damaged index): reads the file holds and no caller can
    // name. 0 when the whole index was read.
    uint64_t UnlistedEntries() const { return unlisted_; }
    // Root groups of a multi-read file that are not named as reads are: a
    // read whose name was damaged, or something another tool put there.
    const std::vector<std::string>& OtherGroups() const { return others_; }

private:
    void open(int mode, bool single_read);

    bool multi_read_ = false;
    std::shared_ptr<Legacy::ReadData> legacy_read_;
    std::unique_ptr<H5Wrapper::H5File> file_;
    int mode_ = 0;
    uint64_t unlisted_ = 0;
    std::vector<std::string> others_;
    // Bounds the reads of a multi-read file: they hold groups of `file_`.
    std::shared_ptr<const void> token_;
};

}  // namespace DataAPI::Fast5
